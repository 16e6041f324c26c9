// The platform's evaluation of a TLS server certificate on Apple systems:
// the chain the server sent goes to Security.framework, which judges it
// against the system's roots, the administrator's and any configuration
// profile's trust settings and the platform's rules for TLS server
// certificates (host name, key usage, validity, key sizes, Certificate
// Transparency where it applies). OpenSSL's store is not consulted and no CA
// file is read.
//
// The evaluation runs inside the handshake, where neither the request's
// limit nor the run's deadline can stop it, so it is kept local: network
// fetching is turned off (no missing issuer is downloaded and no OCSP or
// CRL server is asked), and the system is given what the server stapled,
// its OCSP response and the timestamps of the TLS extension, instead.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "trust.hpp"

namespace zunor {
namespace {

// Owns one CoreFoundation reference (a Create or Copy result) and releases
// it once.
struct cfReleaser {
  void operator()(const void* object) const { CFRelease(object); }
};
template <class Ref>
using cfPtr = std::unique_ptr<std::remove_pointer_t<Ref>, cfReleaser>;

// The text of a CoreFoundation string in UTF-8; empty when it has none.
std::string utf8(CFStringRef text) {
  if (text == nullptr) {
    return {};
  }
  CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(text, out.data(), size, kCFStringEncodingUTF8)) {
    return {};
  }
  out.resize(out.find('\0'));
  return out;
}

// Bytes from the handshake as CoreFoundation data.
cfPtr<CFDataRef> dataOf(const std::string& bytes) {
  return cfPtr<CFDataRef>(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                       static_cast<CFIndex>(bytes.size())));
}

// Keeps the evaluation off the network and hands it the server's staples.
result<void> makeLocal(SecTrustRef trust, const serverStaples& staples) {
  OSStatus status = SecTrustSetNetworkFetchAllowed(trust, false);
  if (status != errSecSuccess) {
    return fail("the system's evaluation cannot be kept off the network (OSStatus " +
                std::to_string(status) + ")");
  }
  if (!staples.OcspResponse.empty()) {
    cfPtr<CFDataRef> response = dataOf(staples.OcspResponse);
    if (!response) {
      return fail("out of memory for the server's OCSP response");
    }
    status = SecTrustSetOCSPResponse(trust, response.get());
    if (status != errSecSuccess) {
      return fail("the system refuses the server's stapled OCSP response (OSStatus " +
                  std::to_string(status) + ")");
    }
  }
  if (staples.Timestamps.empty()) {
    return {};
  }
  std::vector<cfPtr<CFDataRef>> owned;
  std::vector<const void*> values;
  for (const std::string& timestamp : staples.Timestamps) {
    owned.push_back(dataOf(timestamp));
    if (!owned.back()) {
      return fail("out of memory for the server's certificate timestamps");
    }
    values.push_back(owned.back().get());
  }
  cfPtr<CFArrayRef> timestamps(CFArrayCreate(nullptr, values.data(),
                                             static_cast<CFIndex>(values.size()),
                                             &kCFTypeArrayCallBacks));
  if (!timestamps) {
    return fail("out of memory for the server's certificate timestamps");
  }
  status = SecTrustSetSignedCertificateTimestamps(trust, timestamps.get());
  if (status != errSecSuccess) {
    return fail("the system refuses the server's certificate timestamps (OSStatus " +
                std::to_string(status) + ")");
  }
  return {};
}

// The certificate in its DER form, as Security.framework takes it.
result<cfPtr<SecCertificateRef>> appleCertificate(X509* certificate) {
  int length = i2d_X509(certificate, nullptr);
  if (length <= 0) {
    return fail("a certificate of the server's chain cannot be encoded");
  }
  std::vector<unsigned char> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509(certificate, &out) != length) {
    return fail("a certificate of the server's chain cannot be encoded");
  }
  cfPtr<CFDataRef> data(CFDataCreate(nullptr, der.data(), length));
  if (!data) {
    return fail("out of memory for the server's chain");
  }
  cfPtr<SecCertificateRef> apple(SecCertificateCreateWithData(nullptr, data.get()));
  if (!apple) {
    return fail("the system cannot read a certificate of the server's chain");
  }
  return apple;
}

}  // namespace

result<void> judgeServerChain(X509_STORE_CTX* chain, const std::string& host,
                              const serverStaples& staples) {
  X509* leaf = X509_STORE_CTX_get0_cert(chain);
  if (leaf == nullptr) {
    return fail("the server sent no certificate");
  }
  // The server's certificate first, then the intermediates it sent, in the
  // order it sent them; the system finds the path and the anchor itself.
  std::vector<cfPtr<SecCertificateRef>> owned;
  auto first = appleCertificate(leaf);
  if (!first) {
    return std::unexpected(std::move(first.error()));
  }
  owned.push_back(std::move(*first));
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(chain);
  for (int i = 0; i < sk_X509_num(untrusted); ++i) {
    X509* certificate = sk_X509_value(untrusted, i);
    if (certificate == leaf || X509_cmp(certificate, leaf) == 0) {
      continue;  // the server's own certificate heads the list already
    }
    auto next = appleCertificate(certificate);
    if (!next) {
      return std::unexpected(std::move(next.error()));
    }
    owned.push_back(std::move(*next));
  }
  std::vector<const void*> values;
  values.reserve(owned.size());
  for (const auto& c : owned) {
    values.push_back(c.get());
  }
  cfPtr<CFArrayRef> certificates(CFArrayCreate(nullptr, values.data(),
                                               static_cast<CFIndex>(values.size()),
                                               &kCFTypeArrayCallBacks));
  cfPtr<CFStringRef> hostName(CFStringCreateWithBytes(
      nullptr, reinterpret_cast<const UInt8*>(host.data()), static_cast<CFIndex>(host.size()),
      kCFStringEncodingUTF8, false));
  if (!certificates || !hostName) {
    return fail("out of memory for the server's chain");
  }
  cfPtr<SecPolicyRef> policy(SecPolicyCreateSSL(true, hostName.get()));
  if (!policy) {
    return fail("the system's TLS server policy cannot be made for " + host);
  }
  SecTrustRef trustRef = nullptr;
  OSStatus status = SecTrustCreateWithCertificates(certificates.get(), policy.get(), &trustRef);
  cfPtr<SecTrustRef> trust(trustRef);
  if (status != errSecSuccess || !trust) {
    return fail("the system cannot evaluate the server's chain (OSStatus " +
                std::to_string(status) + ")");
  }
  auto local = makeLocal(trust.get(), staples);
  if (!local) {
    return local;
  }
  CFErrorRef problemRef = nullptr;
  bool trusted = SecTrustEvaluateWithError(trust.get(), &problemRef);
  cfPtr<CFErrorRef> problem(problemRef);
  if (trusted) {
    return {};
  }
  std::string reason;
  if (problem) {
    cfPtr<CFStringRef> description(CFErrorCopyDescription(problem.get()));
    reason = utf8(description.get());
  }
  if (reason.empty()) {
    reason = "the system gives no reason";
  }
  return fail("the system does not trust the server's chain for " + host + ": " + reason);
}

}  // namespace zunor
