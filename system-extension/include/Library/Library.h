// The part of the application framework Library that the system extension
// relies on, and nothing more. The framework comes with the application; it
// must export these two Objective-C classes under exactly these names (see
// system-extension/README.md, "The framework's interface").
#pragma once

#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>

NS_ASSUME_NONNULL_BEGIN

// Settings of the framework for the process it is loaded into.
@interface Variant : NSObject

// Whether the framework runs inside the system extension rather than in the
// application. The extension's entry sets it before anything else.
@property(class, nonatomic) BOOL useSystemExtension;

@end

// The framework's packet tunnel provider, open for subclassing: a subclass
// defined in another image inherits every operation and its storage.
@interface ExtensionProvider : NEPacketTunnelProvider

- (instancetype)init NS_DESIGNATED_INITIALIZER;

@end

NS_ASSUME_NONNULL_END
