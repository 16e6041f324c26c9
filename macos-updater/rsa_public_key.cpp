/*
 * Builds an OpenSSL key object from raw big-endian RSA numbers through the provider parameter
 * interface. Each number becomes a BIGNUM, a parameter builder turns the two into a parameter
 * list, and an RSA key context creates the key from that list. Each intermediate object sits in a
 * unique_ptr with its own deleter, so every early return frees what was made.
 */
#include "rsa_public_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

namespace zunor {
namespace {

struct bnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct paramBldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct paramDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct pkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

evpPkeyPtr rsaPublicKeyOf(std::span<const unsigned char> modulus, std::span<const unsigned char> exponent) {
  std::unique_ptr<BIGNUM, bnDeleter> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, bnDeleter> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, paramBldDeleter> builder(OSSL_PARAM_BLD_new());
  // Any allocation or push that fails gives null.
  if (!n || !e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, paramDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // EVP_PKEY_PUBLIC_KEY asks only for the public part, which n and e make whole.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return evpPkeyPtr(raw);
}

}  // namespace zunor
