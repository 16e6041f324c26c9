// Owners of what a PKCS#11 command holds on a token: the parsed URI, the
// loaded module, a session, a login and an object search. Each releases
// its resource when it goes away, in the reverse order of acquisition.
#pragma once

#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <memory>
#include <string>

#include "error.hpp"

namespace zunor::release {

// Whether the session may change the token (keygen) or only use it (sign).
enum class tokenAccess { readOnly, readWrite };

namespace pkcs11 {

struct uriDeleter {
  void operator()(P11KitUri* uri) const;
};
using uriPtr = std::unique_ptr<P11KitUri, uriDeleter>;

// A module loaded and initialized by p11-kit; finalized and released when
// the owner goes away.
class module {
 public:
  module() = default;
  module(module&& other) noexcept;
  module& operator=(module&& other) noexcept;
  module(const module&) = delete;
  module& operator=(const module&) = delete;
  ~module();

  static result<module> load(const std::string& path);
  CK_FUNCTION_LIST* functions() const { return functions_; }

 private:
  void reset();
  CK_FUNCTION_LIST* functions_ = nullptr;
  bool initialized_ = false;
};

// An open session with one token; closed when the owner goes away.
class session {
 public:
  session() = default;
  session(session&& other) noexcept;
  session& operator=(session&& other) noexcept;
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();

  static result<session> open(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, tokenAccess access);
  CK_SESSION_HANDLE handle() const { return handle_; }

 private:
  void reset();
  CK_FUNCTION_LIST* functions_ = nullptr;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

// The user logged in on a session; logged out when the owner goes away.
class login {
 public:
  login() = default;
  login(login&& other) noexcept;
  login& operator=(login&& other) noexcept;
  login(const login&) = delete;
  login& operator=(const login&) = delete;
  ~login();

  // A login that this owner logs out again.
  login(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) : functions_(functions), session_(session) {}

 private:
  void reset();
  CK_FUNCTION_LIST* functions_ = nullptr;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// Ends an object search on every way out, as PKCS#11 asks.
class findOperation {
 public:
  findOperation(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session)
      : functions_(functions), session_(session) {}
  findOperation(const findOperation&) = delete;
  findOperation& operator=(const findOperation&) = delete;
  ~findOperation() { (void)functions_->C_FindObjectsFinal(session_); }

 private:
  CK_FUNCTION_LIST* functions_;
  CK_SESSION_HANDLE session_;
};

}  // namespace pkcs11

}  // namespace zunor::release
