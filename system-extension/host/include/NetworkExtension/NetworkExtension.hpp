// Stand-in for the Network Extension classes the extension and its
// framework build on: NEProvider with its class method that hands the
// process to the platform's provider machinery, and the tunnel provider
// classes a packet tunnel provider derives from.
#pragma once

#include <objc/runtime.hpp>

class NEProvider : public objc::Object {
public:
  // Puts the process into system-extension mode: reads the provider class
  // from the bundle's property list and schedules, on the main queue, the
  // work that creates the provider and drives it. Returns at once; the work
  // runs once dispatch_main() serves the main queue.
  static void startSystemExtensionMode();

protected:
  NEProvider() = default;
  ~NEProvider() override = default;
};

class NETunnelProvider : public NEProvider {
protected:
  NETunnelProvider() = default;
  ~NETunnelProvider() override = default;
};

class NEPacketTunnelProvider : public NETunnelProvider {
protected:
  NEPacketTunnelProvider() = default;
  ~NEPacketTunnelProvider() override = default;
};
