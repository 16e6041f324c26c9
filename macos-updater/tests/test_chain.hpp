// Certificate chains made at test time for the client's TLS judgement: a
// fresh root, an optional intermediate and a server certificate, each with
// the key, signature digest, names, key usage and validity a test asks for;
// and the key and issuing helpers the TLS test server makes its PKI with.
#pragma once

#include <openssl/types.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zunor::testing {

enum class keyKind { ecP256, rsa1024, rsa2048 };
enum class digestKind { sha256, sha1 };

struct x509Deleter {
  void operator()(X509* cert) const;
};
struct pkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using x509Ptr = std::unique_ptr<X509, x509Deleter>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyDeleter>;

inline constexpr long kDay = 86400;

struct certificateWanted {
  std::string CommonName;
  // The DNS subject-alternative names; none means no such extension.
  std::vector<std::string> DNSNames;
  keyKind Key = keyKind::ecP256;
  // The digest of the issuer's signature on this certificate.
  digestKind SignedWith = digestKind::sha256;
  // The key usage extension's value; empty means none.
  std::string KeyUsage = "critical,digitalSignature,keyEncipherment";
  // The extended key usage extension's value; empty means none.
  std::string ExtendedKeyUsage = "serverAuth";
  // The extended key usage of a CA certificate; empty means none.
  std::string CAExtendedKeyUsage;
  // The start of the validity period; 0 means an hour ago.
  std::time_t NotBefore = 0;
  long ValidSeconds = 30 * kDay;
};

// A server certificate for host with a P-256 key, valid for 30 days.
certificateWanted serverCertificateFor(const std::string& host);

// A fresh key of kind.
pkeyPtr newKey(keyKind kind);

// A certificate as wanted describes it for key, signed by issuer with
// issuerKey (self-signed when issuer is null). A CA certificate has the CA
// basic constraint and may sign certificates and CRLs; its wanted key usage,
// extended key usage (it takes CAExtendedKeyUsage instead) and names are not
// used.
x509Ptr issue(const certificateWanted& wanted, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              bool isCA);

struct chainWanted {
  certificateWanted Leaf;
  // Issued by the root, and the issuer of the leaf, when set.
  std::optional<certificateWanted> Intermediate;
  keyKind RootKey = keyKind::ecP256;
};

// A generated chain. The root's certificate is written to RootFile (a CA
// bundle for the client) in a temporary directory that goes with the chain.
struct generatedChain {
  generatedChain() = default;
  generatedChain(generatedChain&&) = default;
  generatedChain& operator=(generatedChain&&) = default;
  ~generatedChain();

  x509Ptr Root;
  x509Ptr Intermediate;  // null when the leaf is issued by the root
  x509Ptr Leaf;
  pkeyPtr LeafKey;
  std::filesystem::path Dir;
  std::string RootFile;
};

generatedChain generateChain(const chainWanted& wanted);

}  // namespace zunor::testing
