// The one login of a command on its token. The PIN goes from its
// secretText straight into C_Login and is never copied into a message; a
// wrong one costs the token exactly one try.
#include "token_key.hpp"

#include <optional>

#include "pkcs11_calls.hpp"

namespace zunor::release {

using pkcs11::callFailed;
using pkcs11::quotedLabel;

result<void> tokenKey::logIn(const pinFn& pin) {
  if (loggedIn_) return {};
  CK_FUNCTION_LIST* f = module_.functions();
  const std::string token = "token " + quotedLabel(tokenLabel_);
  CK_TOKEN_INFO info{};
  CK_RV rv = f->C_GetTokenInfo(slot_, &info);
  if (rv != CKR_OK) return wrap(token, callFailed("C_GetTokenInfo", rv).error());
  if ((info.flags & CKF_LOGIN_REQUIRED) == 0) {
    loggedIn_ = true;
    return {};
  }
  if ((info.flags & CKF_USER_PIN_INITIALIZED) == 0) return fail(token + " has no user PIN set yet");
  // A locked PIN is not tried: the attempt could only fail, and some tokens
  // count it against the PIN unblocking key.
  if ((info.flags & CKF_USER_PIN_LOCKED) != 0) return fail("the user PIN of " + token + " is locked");

  std::optional<secretText> typed;
  if ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    rv = f->C_Login(session_.handle(), CKU_USER, nullptr, 0);
  } else {
    auto given = pin(tokenLabel_);
    if (!given) return std::unexpected(given.error());
    // A PIN of a length the token never takes is refused here, so that it
    // does not cost one of the token's tries.
    size_t length = given->size();
    bool boundsKnown = info.ulMinPinLen > 0 && info.ulMinPinLen <= info.ulMaxPinLen &&
                       info.ulMaxPinLen != CK_UNAVAILABLE_INFORMATION && info.ulMaxPinLen != CK_EFFECTIVELY_INFINITE;
    if (boundsKnown && (length < info.ulMinPinLen || length > info.ulMaxPinLen)) {
      return fail("the PIN of " + token + " has " + std::to_string(info.ulMinPinLen) + " to " +
                  std::to_string(info.ulMaxPinLen) + " characters; the one given has " +
                  std::to_string(length) + " (not tried)");
    }
    // C_Login takes a non-const pointer by its C signature; the module only
    // reads the PIN.
    auto* bytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(given->view().data()));
    rv = f->C_Login(session_.handle(), CKU_USER, bytes, static_cast<CK_ULONG>(length));
    typed = std::move(*given);
  }
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    // Another application holds the login of a shared token; it logs out.
    loggedIn_ = true;
  } else if (rv == CKR_OK) {
    login_ = pkcs11::login(f, session_.handle());
    loggedIn_ = true;
  } else if (rv == CKR_PIN_INCORRECT) {
    std::string text = "wrong PIN for " + token;
    CK_TOKEN_INFO after{};
    if (f->C_GetTokenInfo(slot_, &after) == CKR_OK) {
      if ((after.flags & CKF_USER_PIN_LOCKED) != 0) {
        text += "; the PIN is now locked";
      } else if ((after.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        text += "; one more wrong PIN locks it";
      } else if ((after.flags & CKF_USER_PIN_COUNT_LOW) != 0) {
        text += "; the token counts wrong PINs, so check the PIN before trying again";
      }
    }
    return fail(text);
  } else if (rv == CKR_PIN_LOCKED) {
    return fail("the user PIN of " + token + " is locked");
  } else if (rv == CKR_PIN_LEN_RANGE) {
    return fail("the PIN given for " + token + " has a length the token does not take");
  } else {
    return wrap(token, callFailed("C_Login", rv).error());
  }
  // A key that asks for the PIN at every use gets the same PIN again.
  if (typed) contextPin_ = std::move(typed);
  return {};
}

}  // namespace zunor::release
