#pragma once

#include <Library/Library.hpp>

// The packet tunnel provider the platform creates for this extension. The
// whole tunnel lives in the framework's ExtensionProvider; this class adds
// no state and overrides none of its operations.
class PacketTunnelProvider : public Library::ExtensionProvider {
public:
  PacketTunnelProvider();
  ~PacketTunnelProvider() override;
};
