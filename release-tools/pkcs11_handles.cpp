/*
 * Owns the p11-kit module, an open session and a login, and releases each when its owner goes
 * away. A move takes the other owner's handle and leaves that owner null or CK_INVALID_HANDLE, so
 * its reset does nothing; a move assignment releases the current resource first. module::load must
 * succeed before session::open has a function list to use, and a login is made on a session's
 * handle.
 */
#include "pkcs11_handles.hpp"

#include <p11-kit/p11-kit.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "pkcs11_calls.hpp"

namespace zunor::release {
namespace pkcs11 {

// The URI's memory belongs to p11-kit, so p11-kit frees it.
void uriDeleter::operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }

module::module(module&& other) noexcept
    : functions_(std::exchange(other.functions_, nullptr)),
      initialized_(std::exchange(other.initialized_, false)) {}

module& module::operator=(module&& other) noexcept {
  if (this != &other) {
    reset();
    functions_ = std::exchange(other.functions_, nullptr);
    initialized_ = std::exchange(other.initialized_, false);
  }
  return *this;
}

module::~module() { reset(); }

// A module that was loaded but not initialized is only released, not finalized; reset leaves the
// owner empty, so calling it again does nothing.
void module::reset() {
  if (functions_ == nullptr) return;
  if (initialized_) (void)p11_kit_module_finalize(functions_);
  p11_kit_module_release(functions_);
  functions_ = nullptr;
  initialized_ = false;
}

result<module> module::load(const std::string& path) {
  // p11-kit would also print its failures on standard error; they are
  // reported once, in this tool's own message.
  p11_kit_be_quiet();
  // A path is checked here, for a plain message when nothing is there; a
  // bare file name is p11-kit's to find in its module folder.
  struct stat info {};
  // When stat fails on a path, the error comes from errno with the path named, before p11-kit is
  // asked at all.
  if (path.find('/') != std::string::npos && ::stat(path.c_str(), &info) != 0) {
    return systemError("PKCS#11 module " + path, errno);
  }
  module owner;
  owner.functions_ = p11_kit_module_load(path.c_str(), 0);
  if (owner.functions_ == nullptr) {
    const char* reason = p11_kit_message();
    return fail("load PKCS#11 module " + path + ": " + (reason != nullptr ? reason : "unknown error"));
  }
  CK_RV rv = p11_kit_module_initialize(owner.functions_);
  // On failure, owner goes away with initialized_ still false, so its reset releases the module
  // without finalizing it.
  if (rv != CKR_OK) return callFailed("initialize PKCS#11 module " + path, rv);
  owner.initialized_ = true;
  return owner;
}

session::session(session&& other) noexcept
    : functions_(std::exchange(other.functions_, nullptr)),
      handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)) {}

session& session::operator=(session&& other) noexcept {
  if (this != &other) {
    reset();
    functions_ = std::exchange(other.functions_, nullptr);
    handle_ = std::exchange(other.handle_, CK_INVALID_HANDLE);
  }
  return *this;
}

session::~session() { reset(); }

void session::reset() {
  // A session whose open failed has a null function list and is not closed.
  if (functions_ != nullptr && handle_ != CK_INVALID_HANDLE) (void)functions_->C_CloseSession(handle_);
  functions_ = nullptr;
  handle_ = CK_INVALID_HANDLE;
}

result<session> session::open(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, tokenAccess access) {
  // PKCS#11 requires CKF_SERIAL_SESSION on every session; read-write is added only for readWrite
  // access.
  CK_FLAGS flags = CKF_SERIAL_SESSION;
  if (access == tokenAccess::readWrite) flags |= CKF_RW_SESSION;
  session owner;
  CK_RV rv = functions->C_OpenSession(slot, flags, nullptr, nullptr, &owner.handle_);
  if (rv != CKR_OK) return callFailed("C_OpenSession", rv);
  // functions_ is set only after a successful open, so an owner returned in error never calls
  // C_CloseSession.
  owner.functions_ = functions;
  return owner;
}

login::login(login&& other) noexcept
    : functions_(std::exchange(other.functions_, nullptr)),
      session_(std::exchange(other.session_, CK_INVALID_HANDLE)) {}

login& login::operator=(login&& other) noexcept {
  if (this != &other) {
    reset();
    functions_ = std::exchange(other.functions_, nullptr);
    session_ = std::exchange(other.session_, CK_INVALID_HANDLE);
  }
  return *this;
}

login::~login() { reset(); }

void login::reset() {
  // Any owner built with a function list logs out once, at its reset; the result of C_Logout is
  // not checked.
  if (functions_ != nullptr) (void)functions_->C_Logout(session_);
  functions_ = nullptr;
  session_ = CK_INVALID_HANDLE;
}

}  // namespace pkcs11

}  // namespace zunor::release
