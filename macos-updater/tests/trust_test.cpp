/*
 * Tests judgeServerChain against certificate chains made by generateChain, each judged as a TLS
 * client would receive it. judge puts the trusted root, and the intermediate when a test wants it
 * there, into a fresh OpenSSL store, puts the intermediate the server sent into the untrusted
 * stack, applies the TLS server defaults and calls judgeServerChain. The table-driven cases cover
 * DNS name and wildcard matching, extended key usage on leaf and intermediate, the 825-day limit
 * for certificates issued from kJuly2019 on, RSA key size, SHA-1 signatures and expiry; a case
 * passes only when the refusal text is exactly the expected one, or absent when the chain must be
 * accepted.
 */
#include "trust.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>
#include <string>

#include "test_chain.hpp"

namespace zunor {
namespace {

using testing::certificateWanted;
using testing::chainWanted;
using testing::digestKind;
using testing::generateChain;
using testing::generatedChain;
using testing::kDay;
using testing::keyKind;
using testing::serverCertificateFor;

// The name every leaf is made for by default, and the host every case matches unless it gives its
// own.
const std::string kHost = "updates.zunor.test";
// 2019-07-01 00:00:00 UTC, and the second before it.
constexpr std::time_t kJuly2019 = 1561939200;

// Ownership wrappers for the OpenSSL objects that judge creates.
struct storeDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct storeCtxDeleter {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
// sk_X509_free frees only the stack itself and not the certificates in it, which the generated
// chain still owns.
struct stackDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// Where a test puts the chain's intermediate: sent by the server (as a
// server must), or only in the client's trust store, or both.
enum class intermediateAt { sent, store, sentAndStore };

// Judges chain as a client would that trusts trusted (the chain's own root
// when null) and received the leaf and the intermediate from the server.
result<void> judge(const generatedChain& chain, const std::string& host, X509* trusted = nullptr,
                   intermediateAt at = intermediateAt::sent) {
  // Declared in this order so that ctx, which points at the store and the stack, is destroyed
  // first.
  std::unique_ptr<X509_STORE, storeDeleter> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), stackDeleter> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, storeCtxDeleter> ctx(X509_STORE_CTX_new());
  // sent gives the stack only, store gives the store only, and sentAndStore gives both.
  const bool sent = at != intermediateAt::store;
  const bool stored = at != intermediateAt::sent;
  // Any failed allocation or insertion is reported both as a test failure and as a failed result,
  // so the caller's own expectations cannot pass by accident. sk_X509_push returns the new count,
  // so 0 means failure.
  if (!store || !untrusted || !ctx ||
      X509_STORE_add_cert(store.get(), trusted ? trusted : chain.Root.get()) != 1 ||
      (chain.Intermediate && stored && X509_STORE_add_cert(store.get(), chain.Intermediate.get()) != 1) ||
      (chain.Intermediate && sent && sk_X509_push(untrusted.get(), chain.Intermediate.get()) == 0) ||
      X509_STORE_CTX_init(ctx.get(), store.get(), chain.Leaf.get(), untrusted.get()) != 1) {
    ADD_FAILURE() << "store set-up failed";
    return fail("store set-up failed");
  }
  // What the TLS library sets before it hands a server's chain over.
  if (X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
    ADD_FAILURE() << "ssl_server purpose refused";
    return fail("ssl_server purpose refused");
  }
  // No staples are supplied, so only the chain itself is judged.
  return judgeServerChain(ctx.get(), host, serverStaples{});
}

// A one-year intermediate; the tests that use it change only its key, digest or extended key
// usage.
certificateWanted intermediate() {
  certificateWanted wanted;
  wanted.CommonName = "Zunor Test Intermediate";
  wanted.ValidSeconds = 365 * kDay;
  return wanted;
}

TEST(judgeServerChainTest, AppliesThePlatformsRulesForTlsServers) {
  // Refusal texts that several cases share; they must match the judged text word for word.
  const std::string noName = "no DNS subject-alternative name of the server certificate matches " + kHost;
  const std::string noServerAuth =
      "the server certificate's extended key usage lacks server authentication";
  const std::string tooLong =
      "the server certificate was issued on or after 2019-07-01 and is valid for longer than "
      "825 days";
  struct testCase {
    std::string name;
    std::function<void(chainWanted&)> arrange;
    std::string refusal;  // empty when the chain passes
    std::string host = kHost;
  };
  // The name "*.test" appears twice: against kHost the wildcard would have to cover two labels,
  // and against zunor.test it stands for the label just below the top-level domain; both are
  // refused.
  const testCase cases[] = {
      {"a good chain", [](chainWanted&) {}, ""},
      {"a good chain through an intermediate with RSA-2048 keys",
       [](chainWanted& c) {
         c.Intermediate = intermediate();
         c.Intermediate->Key = keyKind::rsa2048;
         c.Leaf.Key = keyKind::rsa2048;
       },
       ""},
      {"the host among several names", [](chainWanted& c) { c.Leaf.DNSNames = {"other.test", kHost}; },
       ""},
      {"names compare ignoring case", [](chainWanted& c) { c.Leaf.DNSNames = {"Updates.ZUNOR.test"}; },
       ""},
      {"a wildcard for the left-most label", [](chainWanted& c) { c.Leaf.DNSNames = {"*.zunor.test"}; },
       ""},
      {"the host only in the common name", [](chainWanted& c) { c.Leaf.DNSNames = {}; },
       "the server certificate has no DNS subject-alternative name; its subject common name is "
       "not used to match " + kHost},
      {"the common name matches but no DNS name does",
       [](chainWanted& c) { c.Leaf.DNSNames = {"other.zunor.test"}; }, noName},
      {"a wildcard inside the left-most label",
       [](chainWanted& c) { c.Leaf.DNSNames = {"up*.zunor.test"}; }, noName},
      {"a wildcard ending the left-most label",
       [](chainWanted& c) { c.Leaf.DNSNames = {"*dates.zunor.test"}; }, noName},
      {"a wildcard that would have to cover two labels",
       [](chainWanted& c) { c.Leaf.DNSNames = {"*.test"}; }, noName},
      {"a wildcard in a label other than the left-most",
       [](chainWanted& c) { c.Leaf.DNSNames = {"updates.*.test"}; }, noName},
      {"a wildcard needs a label of its own",
       [](chainWanted& c) { c.Leaf.DNSNames = {"*.updates.zunor.test"}; }, noName},
      // OpenSSL and the platform refuse a wildcard that would stand for the
      // label just below a top-level domain.
      {"a wildcard for a name just below the top-level domain",
       [](chainWanted& c) { c.Leaf.DNSNames = {"*.test"}; },
       "no DNS subject-alternative name of the server certificate matches zunor.test",
       "zunor.test"},
      {"a wildcard for a name one label deeper",
       [](chainWanted& c) { c.Leaf.DNSNames = {"*.zunor.test"}; },
       "no DNS subject-alternative name of the server certificate matches a.updates.zunor.test",
       "a.updates.zunor.test"},
      {"a wildcard that alone is the name", [](chainWanted& c) { c.Leaf.DNSNames = {"*"}; },
       noName},
      {"no extended key usage",
       [](chainWanted& c) { c.Leaf.ExtendedKeyUsage = ""; },
       "the server certificate was issued on or after 2019-07-01 and has no extended key "
       "usage"},
      {"no extended key usage, issued at 2019-07-01",
       [](chainWanted& c) {
         // Issued exactly at kJuly2019 for 825 days, this leaf has expired by the test's clock,
         // and the expected text shows that the expiry refusal is the one reported, not the
         // missing extended key usage.
         c.Leaf.ExtendedKeyUsage = "";
         c.Leaf.NotBefore = kJuly2019;
         c.Leaf.ValidSeconds = 825 * kDay;
       },
       "certificate has expired"},
      {"no extended key usage, issued the second before 2019-07-01",
       [](chainWanted& c) {
         // One second before the cutoff, neither the missing-EKU rule nor the lifetime rule
         // applies, and the ten-year lifetime keeps the leaf valid now, so it is accepted.
         c.Leaf.ExtendedKeyUsage = "";
         c.Leaf.NotBefore = kJuly2019 - 1;
         c.Leaf.ValidSeconds = 3650 * kDay;
       },
       ""},
      {"client authentication only, issued before 2019-07-01",
       [](chainWanted& c) {
         // The exemption before the cutoff covers only a missing extended key usage; one that is
         // present but lacks serverAuth is refused anyway.
         c.Leaf.ExtendedKeyUsage = "clientAuth";
         c.Leaf.NotBefore = kJuly2019 - 1;
         c.Leaf.ValidSeconds = 3650 * kDay;
       },
       noServerAuth},
      {"any purpose alone", [](chainWanted& c) { c.Leaf.ExtendedKeyUsage = "anyExtendedKeyUsage"; },
       noServerAuth},
      // The library's own purpose check takes Server Gated Crypto for server
      // authentication; the platform does not.
      {"Server Gated Crypto alone, Netscape's and Microsoft's",
       [](chainWanted& c) { c.Leaf.ExtendedKeyUsage = "nsSGC,msSGC"; }, noServerAuth},
      {"an intermediate for server authentication",
       [](chainWanted& c) {
         // serverAuth, a mix that includes it, and anyExtendedKeyUsage on the intermediate pass;
         // clientAuth alone or codeSigning alone are refused in the cases below.
         c.Intermediate = intermediate();
         c.Intermediate->CAExtendedKeyUsage = "serverAuth";
       },
       ""},
      {"an intermediate for server and client authentication",
       [](chainWanted& c) {
         c.Intermediate = intermediate();
         c.Intermediate->CAExtendedKeyUsage = "clientAuth,serverAuth";
       },
       ""},
      {"an intermediate for any purpose",
       [](chainWanted& c) {
         c.Intermediate = intermediate();
         c.Intermediate->CAExtendedKeyUsage = "anyExtendedKeyUsage";
       },
       ""},
      {"an intermediate for client authentication only",
       [](chainWanted& c) {
         c.Intermediate = intermediate();
         c.Intermediate->CAExtendedKeyUsage = "clientAuth";
       },
       "the certificate \"CN=Zunor Test Intermediate\" has an extended key usage without "
       "server authentication"},
      {"an intermediate for code signing only",
       [](chainWanted& c) {
         c.Intermediate = intermediate();
         c.Intermediate->CAExtendedKeyUsage = "codeSigning";
       },
       "the certificate \"CN=Zunor Test Intermediate\" has an extended key usage without "
       "server authentication"},
      {"server and client authentication",
       [](chainWanted& c) { c.Leaf.ExtendedKeyUsage = "serverAuth,clientAuth"; }, ""},
      {"client authentication only", [](chainWanted& c) { c.Leaf.ExtendedKeyUsage = "clientAuth"; },
       noServerAuth},
      // As the library matches names: a certificate's name never ends with
      // the root's dot.
      {"a name written with the root's dot",
       [](chainWanted& c) { c.Leaf.DNSNames = {kHost + "."}; }, noName},
      {"valid for exactly 825 days", [](chainWanted& c) { c.Leaf.ValidSeconds = 825 * kDay; }, ""},
      {"valid for 825 days and a second",
       [](chainWanted& c) { c.Leaf.ValidSeconds = 825 * kDay + 1; }, tooLong},
      {"valid for 826 days", [](chainWanted& c) { c.Leaf.ValidSeconds = 826 * kDay; }, tooLong},
      {"issued the second before 2019-07-01 for ten years",
       [](chainWanted& c) {
         // Together with the next case, this pins the cutoff exactly: the same ten-year lifetime
         // passes one second before kJuly2019 and is refused as too long at kJuly2019.
         c.Leaf.NotBefore = kJuly2019 - 1;
         c.Leaf.ValidSeconds = 3650 * kDay;
       },
       ""},
      {"issued at 2019-07-01 for ten years",
       [](chainWanted& c) {
         c.Leaf.NotBefore = kJuly2019;
         c.Leaf.ValidSeconds = 3650 * kDay;
       },
       tooLong},
      {"a 1024-bit RSA server key", [](chainWanted& c) { c.Leaf.Key = keyKind::rsa1024; },
       "the server certificate has an RSA key of 1024 bits, fewer than 2048"},
      {"a 1024-bit RSA intermediate key",
       [](chainWanted& c) {
         // Refusals for a certificate other than the leaf name it by its subject, here the
         // intermediate's common name.
         c.Intermediate = intermediate();
         c.Intermediate->Key = keyKind::rsa1024;
       },
       "the certificate \"CN=Zunor Test Intermediate\" has an RSA key of 1024 bits, fewer than "
       "2048"},
      {"a SHA-1-signed intermediate",
       [](chainWanted& c) {
         c.Intermediate = intermediate();
         c.Intermediate->SignedWith = digestKind::sha1;
       },
       "the certificate \"CN=Zunor Test Intermediate\" is signed with SHA-1"},
      {"a SHA-1-signed server certificate",
       [](chainWanted& c) { c.Leaf.SignedWith = digestKind::sha1; },
       "the server certificate is signed with SHA-1"},
      {"an expired server certificate",
       [](chainWanted& c) {
         // Valid from ten days ago until five days ago, so it has been expired for five days when
         // judged.
         c.Leaf.NotBefore = std::time(nullptr) - 10 * kDay;
         c.Leaf.ValidSeconds = 5 * kDay;
       },
       "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same base, a leaf for kHost and no intermediate, and a fresh
    // chain is generated after arrange has changed it.
    chainWanted wanted{serverCertificateFor(kHost), {}, keyKind::ecP256};
    c.arrange(wanted);
    auto chain = generateChain(wanted);
    auto judged = judge(chain, c.host);
    // gtest evaluates the streamed error text only when the expectation fails, that is, only when
    // judged holds an error.
    if (c.refusal.empty()) {
      EXPECT_TRUE(judged) << judged.error().Text;
      continue;
    }
    // ASSERT stops the whole test at the first case that is wrongly accepted, so error() is never
    // read from a successful result.
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().Text, c.refusal);
  }
}

// The platform completes no chain the server left incomplete: an
// intermediate only the trust store holds is not used, so a server that
// sends its certificate alone is refused. The same intermediate in the store
// and sent by the server changes nothing.
TEST(judgeServerChainTest, UsesOnlyTheIntermediatesTheServerSent) {
  struct testCase {
    std::string name;
    intermediateAt at;
    std::string refusal;  // empty: accepted
  };
  const testCase cases[] = {
      {"sent by the server", intermediateAt::sent, ""},
      {"sent by the server and in the trust store", intermediateAt::sentAndStore, ""},
      {"only in the trust store", intermediateAt::store, "unable to get local issuer certificate"},
  };
  // One chain serves all three cases; only where its intermediate is placed changes.
  chainWanted wanted{serverCertificateFor(kHost), intermediate(), keyKind::ecP256};
  auto chain = generateChain(wanted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null trusted argument makes judge trust this chain's own root.
    auto judged = judge(chain, kHost, nullptr, c.at);
    if (c.refusal.empty()) {
      EXPECT_TRUE(judged) << judged.error().Text;
      continue;
    }
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().Text, c.refusal);
  }
}

// Two calls with the same request produce different roots, as the expected refusal shows, so a
// client that trusts only the other root cannot find the leaf's issuer.
TEST(judgeServerChainTest, RefusesAChainFromAnotherRoot) {
  chainWanted wanted{serverCertificateFor(kHost), {}, keyKind::ecP256};
  auto chain = generateChain(wanted);
  auto other = generateChain(wanted);
  auto judged = judge(chain, kHost, other.Root.get());
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().Text, "unable to get local issuer certificate");
}

}  // namespace
}  // namespace zunor
