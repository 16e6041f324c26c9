// The Network Extension classes the system extension and its framework
// build on, for the cross build only: NEProvider with the class method that
// starts system-extension mode (macOS 10.15 and later), and the tunnel
// provider classes a packet tunnel provider derives from. Written from
// Apple's public documentation; nothing else of the framework is declared.
#pragma once

#import <Foundation/Foundation.h>

__attribute__((availability(macos, introduced = 10.11)))
@interface NEProvider : NSObject
+ (void)startSystemExtensionMode __attribute__((availability(macos, introduced = 10.15)));
@end

__attribute__((availability(macos, introduced = 10.11)))
@interface NETunnelProvider : NEProvider
@end

__attribute__((availability(macos, introduced = 10.11)))
@interface NEPacketTunnelProvider : NETunnelProvider
@end
