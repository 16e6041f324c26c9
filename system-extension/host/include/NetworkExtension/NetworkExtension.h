// Stand-in for the Network Extension classes the extension and its
// framework build on: NEProvider with the class method that hands the
// process to the platform's provider machinery, and the tunnel provider
// classes a packet tunnel provider derives from.
#pragma once

#import <Foundation/Foundation.h>

@interface NEProvider : NSObject

// Puts the process into system-extension mode: reads the provider class
// from the bundle's property list and queues, on the main queue, the work
// that creates the provider and drives it. Returns at once; that work runs
// once dispatch_main() serves the main queue.
+ (void)startSystemExtensionMode;

@end

@interface NETunnelProvider : NEProvider
@end

@interface NEPacketTunnelProvider : NETunnelProvider
@end
