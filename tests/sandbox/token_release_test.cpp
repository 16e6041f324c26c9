// A release signed by zunor-release with the release key in a token,
// installed by the shipped updater. The token is a SoftHSM2 token holding the repository's test
// release key, so that the updater built with the test key is the one that
// judges the manifest, and the token's signature can be compared with the
// key file's.
#include <gtest/gtest.h>

#include <string>

#include "installer_stand_in.hpp"
#include "manifest_json.hpp"
#include "manifest.hpp"
#include "release_host.hpp"
#include "release_key.hpp"
#include "sandbox.hpp"
#include "soft_token.hpp"
#include "test_signing.hpp"
#include "token_key.hpp"
#include "update_run.hpp"

namespace zunor::testing {
namespace {

using release::pinFn;
using release::secretText;
using release::tokenAccess;
using release::tokenKey;

pinFn tokenPin() {
  return [](const std::string&) -> result<secretText> {
    secretText pin;
    for (char c : kTokenPin) pin.push(c);
    return pin;
  };
}

TEST(TokenReleaseTest, AManifestSignedOnTheTokenInstallsThroughTheUpdater) {
  softToken token;
  token.importKey(std::string(ZUNOR_TEST_DATA_DIR) + "/release-test-key.pem", "zunor-release", "01");
  const std::string uri = "pkcs11:token=release;object=zunor-release";

  const std::string package = testPackage(12);
  const releaseManifest fileSigned = manifestForPackage(package, 12, kPackageUrl);
  auto key = tokenKey::open({uri, kSoftHsmModule}, tokenAccess::readOnly);
  ASSERT_TRUE(key) << key.error().Text;
  auto modulus = key->releaseModulus(tokenPin());
  ASSERT_TRUE(modulus) << modulus.error().Text;
  EXPECT_EQ(release::keyIdOfModulus(*modulus), testSettings().KeyID);
  auto signature = key->signBase64(message(fileSigned), tokenPin());
  ASSERT_TRUE(signature) << signature.error().Text;
  // RSASSA-PKCS1-v1_5 is deterministic: the token signs exactly as the file.
  EXPECT_EQ(*signature, fileSigned.Signature);

  // The manifest the release tool writes with the key on the token, as it
  // writes it, is what the release host serves.
  writeText(token.dir() / "pin", kTokenPin + "\n");
  const std::string packagePath = token.dir() / "Zunor-macOS-Agent-v1.4.0.pkg";
  writeText(packagePath, package);
  const std::string manifestPath = token.dir() / "macos-update.json";
  const releaseSettings settings = testSettings();
  ASSERT_EQ(runTool({ZUNOR_RELEASE_PROGRAM, "sign", "--key", uri, "--pkcs11-module", kSoftHsmModule, "--pin-file",
                     token.dir() / "pin", "--package", packagePath, "--version", "1.4.0",
                     "--build", "12", "--url", kPackageUrl, "--out", manifestPath, "--host", settings.Host,
                     "--key-id", settings.KeyID, "--public-key", settings.PublicKeyHex}),
            0);
  auto written = decodeManifest(readText(manifestPath));
  ASSERT_TRUE(written) << written.error().Text;
  EXPECT_EQ(written->Signature, fileSigned.Signature);

  sandbox box;
  releaseHost host(box);
  prepareInstall(box, host);
  // The release tool's manifest in place of the file-signed one.
  host.putFile(kManifestUrlPath, readText(manifestPath));
  auto r = box.run(kCheckUpdate);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, installedOutput(11, 12));
  EXPECT_EQ(r->Stderr, "");
  expectInstalled(box, *r, package);
}

}  // namespace
}  // namespace zunor::testing
