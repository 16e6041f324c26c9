#include <objc/runtime.hpp>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <typeindex>
#include <vector>

namespace objc {

struct Selector {
  std::string name;
};

class ClassRecord {
public:
  std::string name;
  Class superclass = nullptr;
  std::type_index type;
  std::size_t size = 0;
  std::size_t alignment = 0;
  std::map<SEL, Method> methods;
  bool registered = false;
};

namespace {

// One registry for the process, entered from the load-time initialisers of
// every image, so it is built on first use rather than as a global whose
// construction order across images is unknown.
struct Registry {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<Selector>, std::less<>> selectors;
  std::map<std::string, std::unique_ptr<ClassRecord>, std::less<>> classes;
  std::map<std::type_index, Class> byType;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: classes outlive main
  return *r;
}

[[noreturn]] void fatal(const std::string& text) {
  std::string line = "objc: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
  std::abort();
}

// Each thread's open pools, innermost last; each holds the references
// handed to it.
thread_local std::vector<std::vector<Object*>> pools;

}  // namespace

SEL selRegisterName(const char* name) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.selectors.find(name);
  if (it == r.selectors.end())
    it = r.selectors.emplace(name, std::make_unique<Selector>(Selector{name})).first;
  return it->second.get();
}

const char* selGetName(SEL sel) { return sel->name.c_str(); }

Class allocateClassPair(Class superclass, const char* name,
                        const std::type_info& type, std::size_t size,
                        std::size_t alignment) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (r.classes.contains(name)) return nullptr;
  auto cls = std::make_unique<ClassRecord>(ClassRecord{
      name, superclass, std::type_index(type), size, alignment, {}, false});
  Class result = cls.get();
  r.classes.emplace(name, std::move(cls));
  return result;
}

bool classAddMethod(Class cls, SEL name, IMP imp, const char* types) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto* record = const_cast<ClassRecord*>(cls);
  if (record->registered) return false;
  return record->methods.emplace(name, Method{imp, types, cls}).second;
}

void registerClassPair(Class cls) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto* record = const_cast<ClassRecord*>(cls);
  record->registered = true;
  r.byType.emplace(record->type, cls);
}

Class getClass(const char* name) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.classes.find(name);
  if (it == r.classes.end() || !it->second->registered) return nullptr;
  return it->second.get();
}

Class classForType(const std::type_info& type) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.byType.find(std::type_index(type));
  return it == r.byType.end() ? nullptr : it->second;
}

const char* classGetName(Class cls) { return cls->name.c_str(); }

Class classGetSuperclass(Class cls) { return cls->superclass; }

bool classIsSubclassOf(Class cls, Class ancestor) {
  for (Class c = cls; c; c = c->superclass)
    if (c == ancestor) return true;
  return false;
}

const Method* classGetInstanceMethod(Class cls, SEL sel) {
  for (Class c = cls; c; c = c->superclass) {
    auto it = c->methods.find(sel);
    if (it != c->methods.end()) return &it->second;
  }
  return nullptr;
}

id createInstance(Class cls) {
  const Method* init = classGetInstanceMethod(cls, selRegisterName("init"));
  if (!init) return nullptr;
  // alloc: zeroed storage of the class's instance size, as the platform's
  // allocator gives it.
  void* storage = ::operator new(cls->size, std::align_val_t(cls->alignment));
  std::memset(storage, 0, cls->size);
  id object = init->imp(storage, selRegisterName("init"));
  if (!object) {
    ::operator delete(storage, std::align_val_t(cls->alignment));
    return nullptr;
  }
  // An `init` inherited from a superclass builds an object of that
  // superclass, which would not fill the storage it was given: the class of
  // the instance is the one whose `init` ran.
  object->isa = init->owner;
  return object;
}

Object::~Object() = default;

id Object::retain() {
  references.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void Object::release() {
  if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!isa) {
    delete this;
    return;
  }
  std::size_t alignment = isa->alignment;
  void* storage = dynamic_cast<void*>(this);
  this->~Object();
  ::operator delete(storage, std::align_val_t(alignment));
}

id Object::autorelease() {
  if (pools.empty()) fatal("autorelease with no pool in place");
  pools.back().push_back(this);
  return this;
}

int autoreleasePoolDepth() { return static_cast<int>(pools.size()); }

}  // namespace objc

using objc::pools;

extern "C" void* objc_autoreleasePoolPush(void) {
  pools.emplace_back();
  // The token is the pool's depth, so that popping it also drains any pool
  // left open inside it.
  return reinterpret_cast<void*>(pools.size());  // NOLINT(performance-no-int-to-ptr): the token is a number, never dereferenced
}

extern "C" void objc_autoreleasePoolPop(void* pool) {
  auto depth = reinterpret_cast<std::size_t>(pool);
  if (depth == 0 || depth > pools.size()) objc::fatal("pop of a pool that is not open");
  while (pools.size() >= depth) {
    std::vector<objc::Object*> drained = std::move(pools.back());
    pools.pop_back();
    for (objc::Object* o : drained) o->release();
  }
}
