#include "packet_tunnel_provider.hpp"

#include <objc/runtime.hpp>

#include <new>

PacketTunnelProvider::PacketTunnelProvider() : Library::ExtensionProvider() {}  // NOLINT(readability-redundant-member-init): the explicit base call is the initializer's whole body

PacketTunnelProvider::~PacketTunnelProvider() = default;

namespace {

// The run-time class name is the module's name, a dot and the class's name,
// the form the platform's bundle property list uses. The build gives the
// module name.
#define ZUNOR_RUNTIME_CLASS_NAME(type) ZUNOR_MODULE_NAME "." #type

// "@16@0:8": returns an object; 16 bytes of arguments: the receiver at
// offset 0 and the selector at offset 8.
static_assert(sizeof(objc::id) == 8 && sizeof(objc::SEL) == 8,
              "init's type encoding assumes 64-bit objects and selectors");
constexpr const char* kInitTypes = "@16@0:8";

// The object run time's `init`: alloc has handed out storage of this
// class's instance size, and the provider is built in it.
objc::id initPacketTunnelProvider(void* self, objc::SEL /*selector*/) { return new (self) PacketTunnelProvider(); }

// Enters the class in the object run time as the executable is loaded,
// before main, as the platform's loader does for the classes an image
// defines. It names the superclass by its C++ type, so it runs none of the
// framework's code.
const bool registered = [] {
  objc::Class cls = objc::allocateClassPair<PacketTunnelProvider>(
      objc::classForType(typeid(Library::ExtensionProvider)),
      ZUNOR_RUNTIME_CLASS_NAME(PacketTunnelProvider));
  objc::classAddMethod(cls, objc::selRegisterName("init"), initPacketTunnelProvider, kInitTypes);
  objc::registerClassPair(cls);
  return true;
}();

}  // namespace
