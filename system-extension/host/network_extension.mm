#import <NetworkExtension/NetworkExtension.h>

#include "provider_host.hpp"
#include "record.hpp"

#include <string>

@implementation NEProvider

+ (void)startSystemExtensionMode {
  // How many pools the entry has open around this call.
  zunor::host::record("startSystemExtensionMode pools=" +
                      std::to_string(zunor::host::openAutoreleasePools()));
  zunor::host::startProviderHost();
}

@end

@implementation NETunnelProvider
@end

@implementation NEPacketTunnelProvider
@end
