// A PKCS#11 module for tests that passes every call on to the real module
// named by ZUNOR_TEST_PKCS11_MODULE and records, one line each, the calls a
// test wants to count in the file named by ZUNOR_TEST_PKCS11_LOG:
//   C_Login USER_TYPE
//   C_SignInit MECHANISM
// With ZUNOR_TEST_PKCS11_NO_SHA256_RSA set it also plays a token that signs
// only with raw CKM_RSA_PKCS: CKM_SHA256_RSA_PKCS is left out of the
// mechanism list and refused by C_SignInit.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

CK_FUNCTION_LIST* real = nullptr;
CK_FUNCTION_LIST wrapped;

void record(const char* call, unsigned long value) {
  const char* path = std::getenv("ZUNOR_TEST_PKCS11_LOG");
  if (path == nullptr) return;
  if (FILE* log = std::fopen(path, "a")) {
    (void)std::fprintf(log, "%s 0x%lx\n", call, value);
    (void)std::fclose(log);
  }
}

bool hideSha256Rsa() { return std::getenv("ZUNOR_TEST_PKCS11_NO_SHA256_RSA") != nullptr; }

CK_RV recordedLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  record("C_Login", user);
  return real->C_Login(session, user, pin, length);
}

CK_RV recordedSignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  record("C_SignInit", mechanism->mechanism);
  if (hideSha256Rsa() && mechanism->mechanism == CKM_SHA256_RSA_PKCS) return CKR_MECHANISM_INVALID;
  return real->C_SignInit(session, mechanism, key);
}

CK_RV filteredMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  if (!hideSha256Rsa()) return real->C_GetMechanismList(slot, list, count);
  CK_ULONG all = 0;
  CK_RV rv = real->C_GetMechanismList(slot, nullptr, &all);
  if (rv != CKR_OK) return rv;
  std::vector<CK_MECHANISM_TYPE> mechanisms(all);
  rv = real->C_GetMechanismList(slot, mechanisms.data(), &all);
  if (rv != CKR_OK) return rv;
  std::vector<CK_MECHANISM_TYPE> kept;
  for (CK_ULONG i = 0; i < all; ++i) {
    if (mechanisms[i] != CKM_SHA256_RSA_PKCS) kept.push_back(mechanisms[i]);
  }
  if (list == nullptr) {
    *count = kept.size();
    return CKR_OK;
  }
  if (*count < kept.size()) {
    *count = kept.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < kept.size(); ++i) list[i] = kept[i];
  *count = kept.size();
  return CKR_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (real == nullptr) {
    const char* path = std::getenv("ZUNOR_TEST_PKCS11_MODULE");
    void* library = path != nullptr ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (library == nullptr) return CKR_GENERAL_ERROR;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    if (getList == nullptr || getList(&real) != CKR_OK) return CKR_GENERAL_ERROR;
    wrapped = *real;
    wrapped.C_Login = recordedLogin;
    wrapped.C_SignInit = recordedSignInit;
    wrapped.C_GetMechanismList = filteredMechanismList;
  }
  *list = &wrapped;
  return CKR_OK;
}
