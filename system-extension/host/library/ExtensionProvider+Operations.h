// The operations of the stand-in framework's ExtensionProvider, in slot
// order, as the stand-in platform drives them. They are the framework's
// own: the extension neither declares nor calls them, it only inherits
// them. A property is three operations: get, set, and modify, which hands
// the value to body to change. Values are plain strings: what they mean is
// the framework's business, not the extension's.
#pragma once

#import <Library/Library.h>

NS_ASSUME_NONNULL_BEGIN

// Changes a property's value in place.
typedef void (*LibraryModify)(NSMutableString* value);
// Called with nil on success, or with the failure, as work of the main
// queue after the operation has returned.
typedef void (*LibraryCompletion)(NSError* _Nullable error, void* _Nullable context);

typedef NS_ENUM(NSInteger, LibraryLogLevel) {
  LibraryLogLevelDebug,
  LibraryLogLevelInfo,
  LibraryLogLevelError,
};

@interface ExtensionProvider (Operations)

@property(nonatomic, copy) NSString* commandServer;
- (void)modifyCommandServer:(LibraryModify)body;
@property(nonatomic, copy) NSString* platformInterface;
- (void)modifyPlatformInterface:(LibraryModify)body;
@property(nonatomic, copy) NSString* tunnelOptions;
- (void)modifyTunnelOptions:(LibraryModify)body;
@property(nonatomic, copy) NSString* startOptionsURL;
- (void)modifyStartOptionsURL:(LibraryModify)body;
@property(nonatomic, copy) NSString* overridePreferences;
- (void)modifyOverridePreferences:(LibraryModify)body;

- (BOOL)applyStartOptions:(NSError* _Nullable* _Nullable)error;
- (NSString*)platformMetadata;
- (BOOL)persistStartOptions:(NSError* _Nullable* _Nullable)error;
- (BOOL)loadPersistedStartOptions:(NSError* _Nullable* _Nullable)error;
- (BOOL)resolveStartOptions:(NSError* _Nullable* _Nullable)error;

@property(nonatomic, copy) NSString* xpcListener;
- (void)modifyXpcListener:(LibraryModify)body;
@property(nonatomic, copy) NSString* xpcService;
- (void)modifyXpcService:(LibraryModify)body;
@property(nonatomic, copy) NSString* locationManager;
- (void)modifyLocationManager:(LibraryModify)body;
@property(nonatomic, copy) NSString* locationDelegate;
- (void)modifyLocationDelegate:(LibraryModify)body;

- (void)writeMessage:(NSString*)message level:(LibraryLogLevel)level;

- (void)startServiceWithCompletion:(LibraryCompletion)completion context:(nullable void*)context;
- (void)stopService;
- (void)reloadServiceWithCompletion:(LibraryCompletion)completion context:(nullable void*)context;

@end

NS_ASSUME_NONNULL_END
