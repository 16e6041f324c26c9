/*
 * Makes throwaway keys and certificates with OpenSSL for TLS tests. newKey makes a key, issue
 * fills in and signs a v3 certificate, and generateChain links a root, an optional intermediate
 * and a leaf, each signed by the one above. It then writes the root as PEM into a fresh temporary
 * directory, which the chain's destructor removes. Any failure of OpenSSL or of a file call ends
 * the test program through die, so callers never get a partial result.
 */
#include "test_chain.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zunor::testing {

// Lets the unique_ptr aliases free OpenSSL objects with the matching free functions.
void x509Deleter::operator()(X509* cert) const { X509_free(cert); }
void pkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

[[noreturn]] void die(const char* what) {
  // The test program ends here either way; there is nowhere else to report.
  (void)std::fprintf(stderr, "test chain: %s\n", what);
  // Prints OpenSSL's error queue as well, which holds the reason for a failed OpenSSL call.
  ERR_print_errors_fp(stderr);
  std::abort();
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject, which the "hash" and "keyid" values are computed from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // X509_add_ext stores a copy, so this extension is freed here in either case.
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

pkeyPtr newKey(keyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case keyKind::ecP256:
      key = EVP_EC_gen("P-256");
      break;
    case keyKind::rsa1024:
      key = EVP_RSA_gen(1024);
      break;
    case keyKind::rsa2048:
      key = EVP_RSA_gen(2048);
      break;
  }
  // Any kind outside the three cases also ends here, with key still null.
  if (key == nullptr) die("key generation");
  return pkeyPtr(key);
}

x509Ptr issue(const certificateWanted& wanted, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              bool isCA) {
  // Each certificate issued in this process gets the next serial, from 1000 upward.
  static long serial = 1000;
  x509Ptr cert(X509_new());
  // Version field 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // With NotBefore 0 and the default 30 days, from is now minus 3600 and notAfter is from plus
  // 2592000, so 29 days 23 hours from now.
  std::time_t from = wanted.NotBefore != 0 ? wanted.NotBefore : std::time(nullptr) - 3600;
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), from + wanted.ValidSeconds) == nullptr) {
    die("validity");
  }
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(wanted.CommonName.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate signs itself, so its issuer name is its own subject, which is
  // why the subject is set first.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // keyid reads the signer's subject key identifier; for a self-signed certificate that is the one
  // added on the line above, so this order is needed.
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (isCA) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // A CA certificate ignores KeyUsage, ExtendedKeyUsage and DNSNames; only CAExtendedKeyUsage is
    // used.
    if (!wanted.CAExtendedKeyUsage.empty()) {
      addExtension(cert.get(), signer, NID_ext_key_usage, wanted.CAExtendedKeyUsage);
    }
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    if (!wanted.KeyUsage.empty()) {
      addExtension(cert.get(), signer, NID_key_usage, wanted.KeyUsage);
    }
    if (!wanted.ExtendedKeyUsage.empty()) {
      addExtension(cert.get(), signer, NID_ext_key_usage, wanted.ExtendedKeyUsage);
    }
    std::string san;
    for (const auto& name : wanted.DNSNames) {
      // For DNSNames {"a", "b"} this builds "DNS:a,DNS:b"; none gives an empty string and no
      // extension.
      san += (san.empty() ? "DNS:" : ",DNS:") + name;
    }
    if (!san.empty()) {
      addExtension(cert.get(), signer, NID_subject_alt_name, san);
    }
  }
  // Only sha1 selects SHA-1; every other value signs with SHA-256.
  const EVP_MD* md = wanted.SignedWith == digestKind::sha1 ? EVP_sha1() : EVP_sha256();
  // Without an issuer key the certificate is signed with its own key.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, md) == 0) die("X509_sign");
  return cert;
}

certificateWanted serverCertificateFor(const std::string& host) {
  certificateWanted wanted;
  wanted.CommonName = host;
  wanted.DNSNames = {host};
  return wanted;
}

generatedChain::~generatedChain() {
  // A chain whose directory was never made has an empty Dir and deletes nothing.
  if (!Dir.empty()) {
    // The error is dropped so a failed removal cannot throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
}

generatedChain generateChain(const chainWanted& wanted) {
  generatedChain chain;
  certificateWanted rootWanted;
  rootWanted.CommonName = "Zunor Test Chain Root";
  // The root is valid for 3650 days from an hour ago.
  rootWanted.ValidSeconds = 3650 * kDay;
  pkeyPtr rootKey = newKey(wanted.RootKey);
  chain.Root = issue(rootWanted, rootKey.get(), nullptr, nullptr, true);

  // The leaf is signed by the root unless an intermediate is asked for, in which case that takes
  // over as signer.
  X509* leafIssuer = chain.Root.get();
  EVP_PKEY* leafIssuerKey = rootKey.get();
  // Declared out here so the intermediate's key outlives the if and can still sign the leaf.
  pkeyPtr intermediateKey;
  if (wanted.Intermediate) {
    intermediateKey = newKey(wanted.Intermediate->Key);
    chain.Intermediate =
        issue(*wanted.Intermediate, intermediateKey.get(), chain.Root.get(), rootKey.get(), true);
    leafIssuer = chain.Intermediate.get();
    leafIssuerKey = intermediateKey.get();
  }
  chain.LeafKey = newKey(wanted.Leaf.Key);
  chain.Leaf = issue(wanted.Leaf, chain.LeafKey.get(), leafIssuer, leafIssuerKey, false);

  char dir[] = "/tmp/zunor-test-chain-XXXXXX";
  // mkdtemp replaces the XXXXXX in dir itself, which is why dir is a writable array.
  if (::mkdtemp(dir) == nullptr) die("mkdtemp");
  chain.Dir = dir;
  chain.RootFile = (chain.Dir / "root.pem").string();
  FILE* f = std::fopen(chain.RootFile.c_str(), "w");
  if (f == nullptr) die("open root file");
  const bool written = PEM_write_X509(f, chain.Root.get()) == 1;
  // The file is closed before the write result is checked, so it is closed on either outcome.
  if (std::fclose(f) != 0 || !written) die("write root file");
  return chain;
}

}  // namespace zunor::testing
