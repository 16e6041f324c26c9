// The target platform's evaluation of a TLS server certificate, in OpenSSL
// terms, for every build that does not run on the platform itself.
//
// The chain is first verified from what the server sent and the roots of
// the trust store the client loaded, at security level 2: every key of the chain gives at least 112 bits of
// security (RSA 2048 bits or more) and no certificate but a self-signed trust
// anchor is signed with SHA-1. The level is set here explicitly, so that the
// outcome does not depend on how the library was built or configured. The
// server's certificate then has to meet the platform's rules for TLS
// servers:
//   - the host name is matched against its DNS subject-alternative names
//     alone, never the subject's common name, by the library's own matcher:
//     a wildcard stands for exactly one whole left-most label
//     ("*.example.com"), never inside a label ("w*.example.com") and never
//     for a label just above a top-level domain ("*.com");
//   - a certificate issued on or after 2019-07-01 has an extended key usage
//     that includes server authentication, and is valid for 825 days at
//     most; an older one, when it has an extended key usage, includes
//     server authentication;
//   - an intermediate that has an extended key usage allows server
//     authentication or any purpose.
// The platform's evaluation has no network here and completes no chain the
// server left incomplete: an intermediate the server did not send is never
// fetched, and one that a trust store happens to hold is not used either
// (the library would otherwise take any certificate of the store as an
// issuer). So the trust anchors of a verification are only the self-signed
// certificates of the store, and every certificate between them and the
// server's is one the server sent; a server that sends its certificate
// alone, or a chain with a gap, is refused as its issuer not found.
// What the server stapled (an OCSP response, timestamps) is not examined
// here: this build makes no revocation or Certificate Transparency decision.
#include "trust.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace zunor {
namespace {

constexpr int kSecurityLevel = 2;
// 2019-07-01 00:00:00 UTC: server certificates issued from then on must
// name server authentication and may be valid for at most 825 days.
constexpr time_t kValidityLimitStart = 1561939200;
constexpr int kLongestValidityDays = 825;

struct generalNamesDeleter {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using generalNamesPtr = std::unique_ptr<GENERAL_NAMES, generalNamesDeleter>;

struct bioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using bioPtr = std::unique_ptr<BIO, bioDeleter>;

struct certificatesDeleter {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
using certificatesPtr = std::unique_ptr<STACK_OF(X509), certificatesDeleter>;

// The certificate's subject in one line, "CN=...,O=...".
std::string subjectOf(X509* cert) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                                 XN_FLAG_RFC2253) < 0) {
    return "?";
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : "";
}

// "the server certificate" or `the certificate "CN=..."` of an issuer.
std::string certificateName(X509* cert, int depth) {
  if (depth == 0) {
    return "the server certificate";
  }
  return "the certificate \"" + subjectOf(cert) + "\"";
}

std::string keyProblem(X509* cert, int depth) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  std::string who = certificateName(cert, depth);
  if (key == nullptr) {
    return who + " has a key that cannot be read";
  }
  int bits = EVP_PKEY_get_bits(key);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    return who + " has an RSA key of " + std::to_string(bits) +
           " bits, fewer than 2048";
  }
  return who + " has a " + std::to_string(bits) + "-bit " +
         OBJ_nid2sn(EVP_PKEY_get_base_id(key)) + " key, too weak";
}

std::string digestProblem(X509* cert, int depth) {
  int digest = NID_undef;
  std::string who = certificateName(cert, depth);
  if (X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) != 1) {
    return who + " has a signature of unknown strength";
  }
  if (digest == NID_sha1) {
    return who + " is signed with SHA-1";
  }
  return who + " is signed with " + std::string(OBJ_nid2sn(digest)) +
         ", too weak";
}

constexpr const char* kNoServerAuth =
    "the server certificate's extended key usage lacks server authentication";

// Names the reason the library's verification refused the chain.
std::string verificationProblem(X509_STORE_CTX* chain) {
  int code = X509_STORE_CTX_get_error(chain);
  int depth = X509_STORE_CTX_get_error_depth(chain);
  X509* cert = X509_STORE_CTX_get_current_cert(chain);
  if (cert != nullptr) {
    switch (code) {
      case X509_V_ERR_EE_KEY_TOO_SMALL:
      case X509_V_ERR_CA_KEY_TOO_SMALL:
        return keyProblem(cert, depth);
      case X509_V_ERR_CA_MD_TOO_WEAK:
        return digestProblem(cert, depth);
      case X509_V_ERR_INVALID_PURPOSE:
        if (depth == 0) {
          return kNoServerAuth;
        }
        return certificateName(cert, depth) +
               " has an extended key usage without server authentication";
      default:
        break;
    }
  }
  return X509_verify_cert_error_string(code);
}

result<void> judgeHostName(X509* leaf, const std::string& host) {
  constexpr unsigned kMatching =
      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (X509_check_host(leaf, host.data(), host.size(), kMatching, nullptr) == 1) {
    return {};
  }
  generalNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  int dnsNames = 0;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    if (sk_GENERAL_NAME_value(names.get(), i)->type == GEN_DNS) {
      ++dnsNames;
    }
  }
  if (dnsNames == 0) {
    return fail(
        "the server certificate has no DNS subject-alternative name; its "
        "subject common name is not used to match " + host);
  }
  return fail("no DNS subject-alternative name of the server certificate matches " +
              host);
}

bool issuedSinceJuly2019(X509* cert) {
  return ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), kValidityLimitStart) >= 0;
}

result<void> judgeServerUse(X509* leaf) {
  bool hasUsage = (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0;
  if (!hasUsage && issuedSinceJuly2019(leaf)) {
    return fail(
        "the server certificate was issued on or after 2019-07-01 and has no extended key "
        "usage");
  }
  if (hasUsage && (X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER) == 0) {
    return fail(kNoServerAuth);
  }
  return {};
}

// Each intermediate of the verified chain (between the server's certificate
// and the trust anchor) that limits its use allows server authentication.
result<void> judgeIntermediateUse(X509_STORE_CTX* verified) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(verified);
  for (int i = 1; i + 1 < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) {
      continue;
    }
    if ((X509_get_extended_key_usage(cert) & (XKU_SSL_SERVER | XKU_ANYEKU)) == 0) {
      return fail(certificateName(cert, i) +
                  " has an extended key usage without server authentication");
    }
  }
  return {};
}

result<void> judgeValidityPeriod(X509* leaf) {
  const ASN1_TIME* from = X509_get0_notBefore(leaf);
  const ASN1_TIME* until = X509_get0_notAfter(leaf);
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, from, until) != 1) {
    return fail("the server certificate's validity period cannot be read");
  }
  if (!issuedSinceJuly2019(leaf)) {
    return {};
  }
  if (days > kLongestValidityDays ||
      (days == kLongestValidityDays && seconds > 0)) {
    return fail(
        "the server certificate was issued on or after 2019-07-01 and is "
        "valid for longer than 825 days");
  }
  return {};
}

// The library's purpose check for a TLS server refuses an intermediate
// whose extended key usage is "any purpose"; the platform allows it, so
// that one refusal is lifted here. judgeIntermediateUse then applies the
// platform's rule to every intermediate.
int allowAnyPurposeIntermediate(int ok, X509_STORE_CTX* chain) {
  if (ok != 0 || X509_STORE_CTX_get_error(chain) != X509_V_ERR_INVALID_PURPOSE ||
      X509_STORE_CTX_get_error_depth(chain) == 0) {
    return ok;
  }
  X509* cert = X509_STORE_CTX_get_current_cert(chain);
  if (cert != nullptr && (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(cert) & XKU_ANYEKU) != 0) {
    X509_STORE_CTX_set_error(chain, X509_V_OK);
    return 1;
  }
  return ok;
}

// Adds to roots each self-signed certificate of the trust store whose
// subject is the issuer of cert (the store's lookups, such as a folder of
// hashed names, are asked as the library's own verification asks them).
bool addRootsIssuing(X509_STORE_CTX* chain, X509* cert, STACK_OF(X509) * roots) {
  certificatesPtr found(X509_STORE_CTX_get1_certs(chain, X509_get_issuer_name(cert)));
  for (int i = 0; i < sk_X509_num(found.get()); ++i) {
    X509* candidate = sk_X509_value(found.get(), i);
    if (X509_self_signed(candidate, 0) != 1) {
      continue;
    }
    if (X509_up_ref(candidate) != 1) {
      return false;
    }
    if (sk_X509_push(roots, candidate) == 0) {
      X509_free(candidate);
      return false;
    }
  }
  return true;
}

// The trust anchors this chain may end at: the store's roots that issued the
// server's certificate or one it sent. Null when they cannot be collected.
certificatesPtr rootsFor(X509_STORE_CTX* chain) {
  certificatesPtr roots(sk_X509_new_null());
  X509* leaf = X509_STORE_CTX_get0_cert(chain);
  if (!roots || (leaf != nullptr && !addRootsIssuing(chain, leaf, roots.get()))) {
    return nullptr;
  }
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(chain);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    if (!addRootsIssuing(chain, sk_X509_value(sent, i), roots.get())) {
      return nullptr;
    }
  }
  return roots;
}

}  // namespace

result<void> judgeServerChain(X509_STORE_CTX* chain, const std::string& host,
                              const serverStaples& /*staples*/) {
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(chain),
                                   kSecurityLevel);
  X509_STORE_CTX_set_verify_cb(chain, &allowAnyPurposeIntermediate);
  // Issuers are looked up among these alone from here on; they outlive the
  // verification and the checks of its chain below.
  certificatesPtr roots = rootsFor(chain);
  if (!roots) {
    return fail("the trust store's roots cannot be read");
  }
  X509_STORE_CTX_set0_trusted_stack(chain, roots.get());
  if (X509_verify_cert(chain) != 1) {
    return fail(verificationProblem(chain));
  }
  X509* leaf = X509_STORE_CTX_get0_cert(chain);
  if (leaf == nullptr) {
    return fail("the server sent no certificate");
  }
  auto named = judgeHostName(leaf, host);
  if (!named) {
    return named;
  }
  auto usable = judgeServerUse(leaf);
  if (!usable) {
    return usable;
  }
  auto intermediates = judgeIntermediateUse(chain);
  if (!intermediates) {
    return intermediates;
  }
  return judgeValidityPeriod(leaf);
}

}  // namespace zunor
