// Stand-in for the application framework Library, reduced to what the
// extension relies on: the flag Variant::useSystemExtension and the open
// provider base class ExtensionProvider with its operations in slot order.
//
// Every operation's implementation here records the call it serves (see
// zunor_host/record.hpp), and the first time any of ExtensionProvider's code
// runs in the process it records the value the flag has then. Property
// values and option texts are plain strings: what they mean is the
// framework's business, not the extension's.
#pragma once

#include <NetworkExtension/NetworkExtension.hpp>

#include <expected>
#include <functional>
#include <string>

namespace Library {

struct Variant {
  // Whether the framework runs inside the system extension rather than in
  // the application. The extension's entry sets it before anything else.
  static bool useSystemExtension;
};

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

enum class LogLevel { debug, info, error };

class ExtensionProvider : public NEPacketTunnelProvider {
public:
  // The name the object run time knows the class by.
  static constexpr const char* runtimeClassName = "Library.ExtensionProvider";

  ExtensionProvider();
  ~ExtensionProvider() override;

  // The operations, in slot order. A property is three operations: get,
  // set, and modify, which hands the stored value to body to change in
  // place.
  virtual std::string commandServer() const;
  virtual void setCommandServer(std::string value);
  virtual void modifyCommandServer(const std::function<void(std::string&)>& body);

  virtual std::string platformInterface() const;
  virtual void setPlatformInterface(std::string value);
  virtual void modifyPlatformInterface(const std::function<void(std::string&)>& body);

  virtual std::string tunnelOptions() const;
  virtual void setTunnelOptions(std::string value);
  virtual void modifyTunnelOptions(const std::function<void(std::string&)>& body);

  virtual std::string startOptionsURL() const;
  virtual void setStartOptionsURL(std::string value);
  virtual void modifyStartOptionsURL(const std::function<void(std::string&)>& body);

  virtual std::string overridePreferences() const;
  virtual void setOverridePreferences(std::string value);
  virtual void modifyOverridePreferences(const std::function<void(std::string&)>& body);

  virtual Result<void> applyStartOptions();
  virtual std::string platformMetadata() const;
  virtual Result<void> persistStartOptions();
  virtual Result<void> loadPersistedStartOptions();
  virtual Result<void> resolveStartOptions();

  virtual std::string xpcListener() const;
  virtual void setXpcListener(std::string value);
  virtual void modifyXpcListener(const std::function<void(std::string&)>& body);

  virtual std::string xpcService() const;
  virtual void setXpcService(std::string value);
  virtual void modifyXpcService(const std::function<void(std::string&)>& body);

  virtual std::string locationManager() const;
  virtual void setLocationManager(std::string value);
  virtual void modifyLocationManager(const std::function<void(std::string&)>& body);

  virtual std::string locationDelegate() const;
  virtual void setLocationDelegate(std::string value);
  virtual void modifyLocationDelegate(const std::function<void(std::string&)>& body);

  virtual void writeMessage(const std::string& message, LogLevel level);

  // Asynchronous: completion runs later, as work of the main queue.
  virtual void startService(std::function<void(Result<void>)> completion);
  virtual void stopService();
  virtual void reloadService(std::function<void(Result<void>)> completion);

private:
  void served(const char* operation) const;

  std::string commandServer_;
  std::string platformInterface_;
  std::string tunnelOptions_;
  std::string startOptionsURL_;
  std::string overridePreferences_;
  std::string xpcListener_;
  std::string xpcService_;
  std::string locationManager_;
  std::string locationDelegate_;
  std::string persistedStartOptions_;
  bool running_ = false;
};

}  // namespace Library
