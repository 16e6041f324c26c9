// Stand-in for the object run time on systems that have none.
//
// It keeps what the extension and the platform rely on: a registry of
// classes by name, each with its superclass, its instance size and its
// methods (selector, implementation, type encoding); allocation followed by
// `init` found through method lookup; reference-counted instances; and
// autorelease pools that release what was autoreleased inside them.
//
// Instances are C++ objects whose root class is objc::Object. `alloc` hands
// out raw storage of the class's instance size, and the class's `init`
// implementation builds the object in it, as an initialiser does on the
// platform.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <typeinfo>

extern "C" {
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* pool);
}

namespace objc {

class ClassRecord;
using Class = const ClassRecord*;

class Object;
using id = Object*;

// Selectors are interned names: equal names give the same pointer.
struct Selector;
using SEL = const Selector*;
SEL selRegisterName(const char* name);
const char* selGetName(SEL sel);

// An instance method's entry point. `init` receives the storage that alloc
// handed out and returns the object it built there.
using IMP = id (*)(void* self, SEL cmd);

struct Method {
  IMP imp = nullptr;
  std::string types;  // type encoding, such as "@16@0:8"
  Class owner = nullptr;  // the class that defined it
};

// Class definition, as an image's loader does it for each class the image
// defines: allocate, add methods, register. The C++ type gives the instance
// size and lets the superclass be found without naming it.
Class allocateClassPair(Class superclass, const char* name,
                        const std::type_info& type, std::size_t size,
                        std::size_t alignment);
bool classAddMethod(Class cls, SEL name, IMP imp, const char* types);
void registerClassPair(Class cls);

template <class T>
Class allocateClassPair(Class superclass, const char* name) {
  return allocateClassPair(superclass, name, typeid(T), sizeof(T), alignof(T));
}

// Look-ups; each gives null when nothing is registered under the key.
Class getClass(const char* name);
Class classForType(const std::type_info& type);
const char* classGetName(Class cls);
Class classGetSuperclass(Class cls);
bool classIsSubclassOf(Class cls, Class ancestor);
// The method `sel` resolves to for instances of cls: the class's own, else
// the nearest superclass's.
const Method* classGetInstanceMethod(Class cls, SEL sel);

// Allocates an instance of cls and sends it `init`. Gives null when cls has
// no `init` anywhere in its chain.
id createInstance(Class cls);

// The root class of every instance. Starts with one reference, owned by
// whoever created the instance; the last release destroys it through its
// class chain's destructors and frees the storage alloc handed out.
class Object {
public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  id retain();
  void release();
  // Hands one reference to the innermost autorelease pool.
  id autorelease();
  Class getClass() const { return isa; }

protected:
  virtual ~Object();

private:
  friend id createInstance(Class cls);
  Class isa = nullptr;
  std::atomic<long> references{1};
};

// How many autorelease pools are open on this thread. Only the stand-in
// host asks, to show where in the entry the platform is called.
int autoreleasePoolDepth();

// Runs body inside an autorelease pool, which is drained when body returns.
template <class Body>
void autoreleasepool(Body&& body) {
  void* pool = objc_autoreleasePoolPush();
  body();
  objc_autoreleasePoolPop(pool);
}

}  // namespace objc
