// Entry of the packet tunnel system extension io.velmora.qorvi.system.
//
// The system starts this process; it tells the framework that it runs as a
// system extension, hands itself to the Network Extension platform and then
// only serves the main queue, where the platform creates
// PacketTunnelProvider and drives it. It has no exit path of its own: the
// system ends it when it stops the extension.
#import <Foundation/Foundation.h>
#import <Library/Library.h>
#import <NetworkExtension/NetworkExtension.h>
#include <dispatch/dispatch.h>

int main() {
  // First, so that no framework code can run before it knows where it runs.
  Variant.useSystemExtension = YES;
  @autoreleasepool {
    [NEProvider startSystemExtensionMode];
  }
  dispatch_main();
}
