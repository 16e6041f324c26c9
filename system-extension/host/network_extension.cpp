#include <NetworkExtension/NetworkExtension.hpp>

#include <Library/Library.hpp>
#include <zunor_host/record.hpp>

#include <string>

#include "provider_host.hpp"

namespace {

// The platform's classes are in the object run time before any image that
// derives from them is initialised.
const bool registered = [] {
  objc::Class provider = objc::allocateClassPair<NEProvider>(nullptr, "NEProvider");
  objc::registerClassPair(provider);
  objc::Class tunnel = objc::allocateClassPair<NETunnelProvider>(provider, "NETunnelProvider");
  objc::registerClassPair(tunnel);
  objc::Class packet =
      objc::allocateClassPair<NEPacketTunnelProvider>(tunnel, "NEPacketTunnelProvider");
  objc::registerClassPair(packet);
  return true;
}();

}  // namespace

void NEProvider::startSystemExtensionMode() {
  // What the entry has done by now: how many pools are open around this
  // call and whether it has told the framework where it runs.
  zunor::host::record("startSystemExtensionMode pools=" +
                      std::to_string(objc::autoreleasePoolDepth()) + " useSystemExtension=" +
                      (Library::Variant::useSystemExtension ? "true" : "false"));
  zunor::host::startProviderHost();
}
