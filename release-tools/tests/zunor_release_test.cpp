// Black-box tests of zunor-release: the built program run as a release
// engineer runs it, with its exit status, standard output and standard error
// checked exactly. Every run is also checked for private key material: the
// PEM label, the private numbers of the keys made here in hex, and the body
// of their key files.
//
// The program runs in a session of its own, without a controlling terminal,
// so that it can never stop at a passphrase prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <vector>

#include "manifest.hpp"
#include "manifest_json.hpp"
#include "release_key.hpp"
#include "settings_file.hpp"
#include "test_files.hpp"

namespace zunor::release {
namespace {

using testing::filesIn;
using testing::modeOf;
using testing::readText;
using testing::scopedTempDir;
using testing::writeText;

const std::string kHost = "updates.zunor.test";
const std::string kUrl = "https://" + kHost + "/Zunor-macOS-Agent-v1.4.0.pkg";
constexpr int64_t kPackageSize = 524288;  // the smallest package the updater takes

struct outcome {
  int Status = -1;
  std::string Stdout;
  std::string Stderr;
};

// What no output may contain.
std::vector<std::string>& secrets() {
  static std::vector<std::string> list{"PRIVATE KEY"};
  return list;
}

void expectNoSecrets(const outcome& o) {
  for (const std::string& secret : secrets()) {
    EXPECT_EQ(o.Stdout.find(secret), std::string::npos) << "private material on stdout";
    EXPECT_EQ(o.Stderr.find(secret), std::string::npos) << "private material on stderr";
  }
}

// Runs the program with args in a new session, standard input from
// /dev/null, and collects both output streams.
outcome run(const std::vector<std::string>& args) {
  outcome o;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return o;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> argv{const_cast<char*>(ZUNOR_RELEASE_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, ZUNOR_RELEASE_PROGRAM, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed";
    ::close(out[0]);
    ::close(err[0]);
    return o;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.Stdout, &o.Stderr};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  expectNoSecrets(o);
  return o;
}

// One exchange with a program on a terminal: wait for Prompt, then type Line
// and the return key.
struct typed {
  std::string Prompt;
  std::string Line;
};

// Runs the program with a pseudo-terminal as its controlling terminal and
// all three standard streams, answers its prompts in order, and returns the
// terminal transcript as Stdout. A program that stops talking for a minute
// fails the test instead of hanging it.
outcome runOnTerminal(const std::vector<std::string>& args, const std::vector<typed>& answers) {
  outcome o;
  std::vector<char*> argv{const_cast<char*>(ZUNOR_RELEASE_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return o;
  }
  if (pid == 0) {
    ::execv(ZUNOR_RELEASE_PROGRAM, argv.data());
    ::_exit(127);
  }
  size_t next = 0;
  size_t searchFrom = 0;
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 60000) <= 0) {
      ADD_FAILURE() << "no output from the program for a minute; transcript: " << o.Stdout;
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    o.Stdout.append(buffer, static_cast<size_t>(n));
    if (next < answers.size()) {
      size_t at = o.Stdout.find(answers[next].Prompt, searchFrom);
      if (at != std::string::npos) {
        searchFrom = at + answers[next].Prompt.size();
        std::string line = answers[next++].Line + "\n";
        EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_EQ(next, answers.size()) << "prompts not seen; transcript: " << o.Stdout;
  expectNoSecrets(o);
  return o;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return lowerHex(digest);
}

std::string bignumHex(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(raw, BN_free);
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), bytes.data());
  return lowerHex(bytes);
}

// The private numbers of the key at path, and its PEM body lines, as they
// must never appear in any output.
void addSecretsOf(const std::string& path, const passphraseSource& source) {
  auto key = readPrivateKeyPem(path, source);
  ASSERT_TRUE(key) << key.error().Text;
  for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    std::string hex = bignumHex(key->get(), name);
    // A quarter of the number is far more than any chance match.
    secrets().push_back(hex.substr(hex.size() / 2, hex.size() / 4));
    secrets().push_back(upper(secrets().back()));
  }
  std::string pem = readText(path);
  size_t second = pem.find('\n') + 1;
  secrets().push_back(pem.substr(second, pem.find('\n', second) - second));
}

// The public modulus in the public key file, in lower-case hex.
std::string publicModulusHex(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), std::fclose);
  if (!f) return {};
  pkeyPtr key(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
  if (!key) return {};
  return bignumHex(key.get(), OSSL_PKEY_PARAM_RSA_N);
}

std::string keyIdOfHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(decodeHex(hex, bytes));
  std::string digest = sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return digest.substr(0, 16);
}

// Two keys made once for the whole program: one stored unencrypted, one under
// a passphrase; and a package of the smallest size the updater accepts.
struct suiteState {
  scopedTempDir Dir;
  std::string Plain, Encrypted;  // key directories
  outcome PlainKeygen, EncryptedKeygen;
  std::string Passphrase, WrongPassphrase;
  std::string Package;
  std::string PackageBody;
};
suiteState* suite = nullptr;

class ZunorRelease : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite = new suiteState;
    suite->Plain = suite->Dir / "plain";
    suite->Encrypted = suite->Dir / "encrypted";
    suite->Passphrase = suite->Dir / "passphrase";
    suite->WrongPassphrase = suite->Dir / "wrong-passphrase";
    writeText(suite->Passphrase, "correct horse battery staple\n");
    writeText(suite->WrongPassphrase, "correct horse battery stapler\n");
    suite->PlainKeygen = run({"keygen", "--out", suite->Plain, "--host", kHost, "--no-passphrase"});
    suite->EncryptedKeygen = run({"keygen", "--out", suite->Encrypted, "--host=" + kHost,
                                  "--passphrase-file", suite->Passphrase});
    addSecretsOf(suite->Plain + "/release-key.pem", {passphraseOrigin::none, {}});
    addSecretsOf(suite->Encrypted + "/release-key.pem", {passphraseOrigin::file, suite->Passphrase});
    suite->PackageBody = zunor::testing::pseudoRandomBytes(kPackageSize, 1);
    suite->Package = suite->Dir / "Zunor-macOS-Agent-v1.4.0.pkg";
    writeText(suite->Package, suite->PackageBody);
  }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }

  static std::string key(const std::string& dir) { return dir + "/release-key.pem"; }
  static std::string settings(const std::string& dir) { return dir + "/release-settings.env"; }

  // sign with the unencrypted key and its settings file, plus extra.
  static std::vector<std::string> signArgs(const std::string& out) {
    return {"sign", "--key", key(suite->Plain), "--package", suite->Package, "--version", "1.4.0",
            "--build", "12", "--url", kUrl, "--out", out, "--settings", settings(suite->Plain)};
  }

  static std::string accepted() {
    return "accepted: build=12 version=1.4.0 size=524288 url=" + kUrl + "\n";
  }
};

TEST_F(ZunorRelease, KeygenWritesTheKeyFilesAndPrintsTheBuildSettings) {
  struct keygenCase {
    const char* name;
    const std::string& dir;
    const outcome& result;
    const char* encryption;
    const char* pemLabel;
  };
  const keygenCase cases[] = {
      {"no passphrase", suite->Plain, suite->PlainKeygen, "not encrypted", "PRIVATE KEY"},
      {"passphrase file", suite->Encrypted, suite->EncryptedKeygen, "encrypted with the passphrase",
       "ENCRYPTED PRIVATE KEY"},
  };
  std::vector<std::string> moduli;
  for (const keygenCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectNoSecrets(c.result);
    std::string hex = publicModulusHex(c.dir + "/release-key.pub.pem");
    ASSERT_EQ(hex.size(), 768u);
    std::string id = keyIdOfHex(hex);
    EXPECT_EQ(c.result.Status, 0);
    EXPECT_EQ(c.result.Stderr, "");
    std::string expected = "private key: " + key(c.dir) + " (mode 0600, " + c.encryption + ")\n";
    expected += "public key: " + c.dir + "/release-key.pub.pem\n";
    expected += "settings: " + settings(c.dir) + "\n";
    expected += "key id: " + id + "\n";
    expected += "build the updater with:\n";
    expected += "-DZUNOR_RELEASE_HOST=" + kHost;
    expected += " -DZUNOR_RELEASE_KEY_ID=" + id;
    expected += " -DZUNOR_RELEASE_PUBLIC_KEY_HEX=" + hex + "\n";
    EXPECT_EQ(c.result.Stdout, expected);
    EXPECT_EQ(modeOf(c.dir), 0700u);
    EXPECT_EQ(modeOf(key(c.dir)), 0600u);
    EXPECT_EQ(modeOf(c.dir + "/release-key.pub.pem"), 0644u);
    EXPECT_EQ(filesIn(c.dir),
              (std::set<std::string>{"release-key.pem", "release-key.pub.pem", "release-settings.env"}));
    EXPECT_TRUE(readText(key(c.dir)).starts_with("-----BEGIN " + std::string(c.pemLabel) + "-----\n"));
    auto read = readSettingsFile(settings(c.dir));
    ASSERT_TRUE(read) << read.error().Text;
    EXPECT_EQ(read->Host, kHost);
    EXPECT_EQ(read->KeyID, id);
    EXPECT_EQ(read->PublicKeyHex, hex);
    moduli.push_back(hex);
  }
  EXPECT_NE(moduli[0], moduli[1]);
}

TEST_F(ZunorRelease, KeygenRefusesToOverwriteAndWritesNothing) {
  scopedTempDir dir;
  writeText(dir / "release-settings.env", "mine\n");
  const std::string before = readText(key(suite->Plain));
  struct refusalCase {
    const char* name;
    std::vector<std::string> args;
    std::string dir;
    std::string error;
    std::set<std::string> filesAfter;
  };
  const refusalCase cases[] = {
      {"an existing key", {"--out", suite->Plain, "--host", kHost, "--no-passphrase"}, suite->Plain,
       key(suite->Plain) + " already exists; refusing to overwrite it",
       {"release-key.pem", "release-key.pub.pem", "release-settings.env"}},
      {"an existing settings file", {"--out", dir.path(), "--host", kHost, "--no-passphrase"},
       dir.path(), (dir / "release-settings.env") + " already exists; refusing to overwrite it",
       {"release-settings.env"}},
      {"no terminal for the passphrase", {"--out", dir / "new", "--host", kHost}, dir / "new",
       "cannot ask for the passphrase (give --passphrase-file instead): open /dev/tty: "
       "No such device or address",
       {}},
      {"empty passphrase file", {"--out", dir / "new", "--host", kHost, "--passphrase-file", "/dev/null"},
       dir / "new", "the first line of passphrase file /dev/null is empty", {}},
      {"host with a port", {"--out", dir / "new", "--host", kHost + ":443", "--no-passphrase"},
       dir / "new",
       "invalid release host \"" + kHost + ":443\": a lower-case host name without scheme, port or path",
       {}},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"keygen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    outcome o = run(args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release keygen: " + c.error + "\n");
    if (c.filesAfter.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.dir));
    } else {
      EXPECT_EQ(filesIn(c.dir), c.filesAfter);
    }
  }
  EXPECT_EQ(readText(key(suite->Plain)), before);
  EXPECT_EQ(readText(dir / "release-settings.env"), "mine\n");
}

TEST_F(ZunorRelease, SignedManifestIsAcceptedByTheUpdater) {
  scopedTempDir out;
  const std::string manifestPath = out / "macos-update.json";
  outcome signedRun = run(signArgs(manifestPath));
  EXPECT_EQ(signedRun.Status, 0);
  EXPECT_EQ(signedRun.Stderr, "");
  EXPECT_EQ(signedRun.Stdout, accepted() + "wrote " + manifestPath + "\n");
  EXPECT_EQ(filesIn(out.path()), std::set<std::string>{"macos-update.json"});
  EXPECT_EQ(modeOf(manifestPath), 0644u);

  // The updater's own decoder and verification, with its build settings.
  auto settingsRead = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(settingsRead);
  auto updaterKey = loadReleaseKey(*settingsRead);
  ASSERT_TRUE(updaterKey);
  auto manifest = decodeManifest(readText(manifestPath));
  ASSERT_TRUE(manifest) << manifest.error().Text;
  auto verdict = verifyManifest(*updaterKey, *manifest);
  EXPECT_TRUE(verdict) << verdict.error().Text;
  EXPECT_EQ(manifest->Schema, "zunor-macos-update/v1");
  EXPECT_EQ(manifest->Platform, "macos-arm64");
  EXPECT_EQ(manifest->Channel, "stable");
  EXPECT_EQ(manifest->Version, "1.4.0");
  EXPECT_EQ(manifest->Build, 12);
  EXPECT_EQ(manifest->URL, kUrl);
  EXPECT_EQ(manifest->SHA256, sha256Hex(suite->PackageBody));
  EXPECT_EQ(manifest->Size, kPackageSize);
  EXPECT_EQ(manifest->KeyID, settingsRead->KeyID);
  EXPECT_TRUE(readText(manifestPath).starts_with("{\n  \"schema\": "));

  outcome verified = run({"verify", "--manifest", manifestPath, "--settings", settings(suite->Plain),
                          "--package", suite->Package});
  EXPECT_EQ(verified.Status, 0);
  EXPECT_EQ(verified.Stderr, "");
  EXPECT_EQ(verified.Stdout, accepted() + "package matches: size=524288 sha256=" +
                                 sha256Hex(suite->PackageBody) + "\n");

  // The encrypted key, with the settings given one by one and the public
  // key taken from the signing key; signing again replaces the manifest.
  auto encryptedSettings = readSettingsFile(settings(suite->Encrypted));
  ASSERT_TRUE(encryptedSettings);
  outcome again = run({"sign", "--key", key(suite->Encrypted), "--passphrase-file", suite->Passphrase,
                       "--package", suite->Package, "--version", "1.4.0", "--build", "12", "--url",
                       kUrl, "--out", manifestPath, "--host", kHost, "--key-id",
                       encryptedSettings->KeyID});
  EXPECT_EQ(again.Status, 0);
  EXPECT_EQ(again.Stderr, "");
  outcome verifiedAgain = run({"verify", "--manifest", manifestPath, "--host", kHost, "--key-id",
                               encryptedSettings->KeyID, "--public-key",
                               encryptedSettings->PublicKeyHex});
  EXPECT_EQ(verifiedAgain.Status, 0);
  EXPECT_EQ(verifiedAgain.Stderr, "");
  EXPECT_EQ(verifiedAgain.Stdout, accepted());
  EXPECT_EQ(filesIn(out.path()), std::set<std::string>{"macos-update.json"});
}

// Every refusal leaves the previous manifest as it was and no other file.
TEST_F(ZunorRelease, SignRefusesBadInputAndWritesNothing) {
  scopedTempDir out;
  const std::string manifestPath = out / "macos-update.json";
  writeText(manifestPath, "previous manifest\n");
  scopedTempDir inputs;
  writeText(inputs / "small.pkg", std::string(kPackageSize - 1, 'x'));
  writeText(inputs / "no-key-id.env", "ZUNOR_RELEASE_HOST=" + kHost + "\n");
  {
    pkeyPtr rsa2048(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_TRUE(rsa2048);
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen((inputs / "rsa2048.pem").c_str(), "w"),
                                                    std::fclose);
    ASSERT_TRUE(f);
    ASSERT_EQ(PEM_write_PrivateKey(f.get(), rsa2048.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  auto otherSettings = readSettingsFile(settings(suite->Encrypted));
  auto ownSettings = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(otherSettings && ownSettings);

  const std::string reject = "the updater would reject this manifest: ";
  const std::string metadata = reject + "invalid macOS release metadata";
  const std::string origin = reject + "invalid macOS artifact origin or path";
  struct refusalCase {
    const char* name;
    std::string option;  // replaced, or added when not among the defaults
    std::string value;
    std::string error;
    std::vector<std::string> extra = {};  // more options NOLINT(readability-redundant-member-init): without it the cases that leave it out warn with -Wmissing-field-initializers
  };
  const refusalCase cases[] = {
      {"version with two numbers", "--version", "1.4", metadata},
      {"version with a v", "--version", "v1.4.0", metadata},
      {"version with a suffix", "--version", "1.4.0-beta", metadata},
      {"build 0", "--build", "0", metadata},
      {"negative build", "--build", "-3", metadata},
      {"build not a number", "--build", "12x", "invalid build \"12x\": not a decimal 64-bit integer"},
      {"build beyond 64 bits", "--build", "9223372036854775808",
       "invalid build \"9223372036854775808\": not a decimal 64-bit integer"},
      {"package too small", "--package", inputs / "small.pkg", metadata},
      {"http url", "--url", "http://" + kHost + "/Zunor-macOS-Agent-v1.4.0.pkg", origin},
      {"other host", "--url", "https://cdn.zunor.test/Zunor-macOS-Agent-v1.4.0.pkg", origin},
      {"explicit port", "--url", "https://" + kHost + ":443/Zunor-macOS-Agent-v1.4.0.pkg", origin},
      {"query", "--url", kUrl + "?x=1", origin},
      {"suffix in capitals", "--url", "https://" + kHost + "/Zunor-macOS-Agent-v1.4.0.PKG", origin},
      {"dot-dot path", "--url", "https://" + kHost + "/Zunor-macOS-Agent-v1/../x.pkg", origin},
      {"missing package", "--package", inputs / "none.pkg",
       "open " + (inputs / "none.pkg") + ": No such file or directory"},
      {"missing key", "--key", inputs / "none.pem",
       "open signing key " + (inputs / "none.pem") + ": No such file or directory"},
      {"rsa-2048 key", "--key", inputs / "rsa2048.pem",
       "signing key " + (inputs / "rsa2048.pem") +
           ": the updater needs an RSA-3072 key with exponent 65537; this is RSA-2048 with exponent 65537"},
      {"wrong passphrase", "--key", key(suite->Encrypted),
       "wrong passphrase for signing key " + key(suite->Encrypted),
       {"--passphrase-file", suite->WrongPassphrase}},
      {"encrypted key, --no-passphrase", "--key", key(suite->Encrypted),
       "signing key " + key(suite->Encrypted) + " is encrypted, and --no-passphrase was given",
       {"--no-passphrase"}},
      {"another release's settings", "--settings", settings(suite->Encrypted),
       "signing key " + key(suite->Plain) + " (key id " + ownSettings->KeyID +
           ") is not the release public key of the settings (key id " + otherSettings->KeyID + ")"},
      {"settings without a key id", "--settings", inputs / "no-key-id.env",
       "settings file " + (inputs / "no-key-id.env") + ": ZUNOR_RELEASE_KEY_ID is missing"},
      {"missing output directory", "--out", out / "none/macos-update.json",
       "stat " + (out / "none") + ": No such file or directory"},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = signArgs(manifestPath);
    auto at = std::find(args.begin(), args.end(), c.option);
    if (at != args.end()) {
      args.at(static_cast<size_t>(at - args.begin()) + 1) = c.value;
    } else {
      args.insert(args.end(), {c.option, c.value});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    outcome o = run(args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release sign: " + c.error + "\n");
    EXPECT_EQ(readText(manifestPath), "previous manifest\n");
    EXPECT_EQ(filesIn(out.path()), std::set<std::string>{"macos-update.json"});
  }
}

TEST_F(ZunorRelease, VerifySaysWhatTheUpdaterWouldDecide) {
  scopedTempDir dir;
  const std::string good = dir / "good.json";
  ASSERT_EQ(run(signArgs(good)).Status, 0);
  const std::string body = readText(good);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = body;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string extraKey = replaced("{\n", "{\n  \"beta\": true,\n");
  auto decoderError = decodeManifest(extraKey);
  ASSERT_FALSE(decoderError);
  writeText(dir / "short.pkg", suite->PackageBody.substr(1));
  writeText(dir / "long.pkg", suite->PackageBody + "x");
  std::string changed = suite->PackageBody;
  changed[100] ^= 0x20;
  writeText(dir / "changed.pkg", changed);

  struct verifyCase {
    const char* name;
    std::string manifest;       // the text checked
    std::string package;        // --package, when set
    std::string settingsFile;   // default: the signing key's
    std::string error;          // empty: accepted
  };
  const std::string own = settings(suite->Plain);
  const verifyCase cases[] = {
      {"as signed", body, "", own, ""},
      {"as signed, with a newline after it", body + "\n", "", own, ""},
      {"build changed", replaced("\"build\": 12", "\"build\": 13"), "", own,
       "rejected: macOS release signature verification failed"},
      {"channel changed", replaced("\"stable\"", "\"beta\""), "", own,
       "rejected: unrecognized Zunor macOS update channel"},
      {"another release's key", body, "", settings(suite->Encrypted),
       "rejected: unrecognized Zunor macOS update channel"},
      {"an extra key", extraKey, "", own, "rejected: " + decoderError.error().Text},
      {"trailing data", body + "x", "", own, "rejected: update manifest contains trailing data"},
      {"package one byte short", body, dir / "short.pkg", own,
       "rejected: package length mismatch: received=524287 expected=524288"},
      {"package one byte long", body, dir / "long.pkg", own,
       "rejected: package length mismatch: received=524289 expected=524288"},
      {"package changed", body, dir / "changed.pkg", own, "rejected: macOS package SHA-256 mismatch"},
      {"package missing", body, dir / "none.pkg", own,
       "open " + (dir / "none.pkg") + ": No such file or directory"},
  };
  for (const verifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dir / "checked.json", c.manifest);
    std::vector<std::string> args{"verify", "--manifest", dir / "checked.json", "--settings", c.settingsFile};
    if (!c.package.empty()) args.insert(args.end(), {"--package", c.package});
    outcome o = run(args);
    if (c.error.empty()) {
      EXPECT_EQ(o.Status, 0);
      EXPECT_EQ(o.Stdout, accepted());
      EXPECT_EQ(o.Stderr, "");
    } else {
      EXPECT_EQ(o.Status, 1);
      EXPECT_EQ(o.Stdout, "");
      EXPECT_EQ(o.Stderr, "zunor-release verify: " + c.error + "\n");
    }
  }

  outcome unconfigured = run({"verify", "--manifest", good, "--host", kHost, "--key-id",
                              "0123456789abcdef", "--public-key", "abcd"});
  EXPECT_EQ(unconfigured.Status, 1);
  EXPECT_EQ(unconfigured.Stderr, "zunor-release verify: the Zunor release public key is not configured\n");
  outcome missing = run({"verify", "--manifest", dir / "none.json", "--settings", own});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.Stderr,
            "zunor-release verify: open " + (dir / "none.json") + ": No such file or directory\n");
}

TEST_F(ZunorRelease, UsageErrorsExitWithStatus2) {
  struct usageCase {
    std::vector<std::string> args;
    std::string firstLine;
    std::string usage;  // what the rest of standard error starts with
  };
  const std::string general = "Usage: zunor-release COMMAND [OPTIONS]\n";
  const std::string keygen = "Usage: zunor-release keygen ";
  const std::string sign = "Usage: zunor-release sign ";
  const std::string verify = "Usage: zunor-release verify ";
  const std::vector<std::string> signRequired = {"--key", "k", "--package", "p", "--version", "1.4.0",
                                                 "--build", "1", "--url", "u", "--out", "o"};
  auto signWith = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"sign"};
    args.insert(args.end(), signRequired.begin(), signRequired.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const usageCase cases[] = {
      {{}, "", general},
      {{"publish"}, "zunor-release: unknown command \"publish\"\n", general},
      {{"keygen", "--host", kHost}, "zunor-release keygen: missing --out\n", keygen},
      {{"keygen", "--out", "k", "--host", kHost, "--no-passphrase", "--passphrase-file", "p"},
       "zunor-release keygen: --passphrase-file and --no-passphrase exclude each other\n", keygen},
      {{"keygen", "--out", "k", "--host"}, "zunor-release keygen: --host needs a value\n", keygen},
      {{"keygen", "keys"}, "zunor-release keygen: unexpected argument \"keys\"\n", keygen},
      {{"sign", "--key", "k"}, "zunor-release sign: missing --package\n", sign},
      {signWith({}), "zunor-release sign: missing --settings (or --host and --key-id)\n", sign},
      {signWith({"--host", kHost}), "zunor-release sign: missing --key-id\n", sign},
      {signWith({"--settings", "s", "--host", kHost}),
       "zunor-release sign: --settings and --host exclude each other\n", sign},
      {signWith({"--settings", "s", "--fetch"}), "zunor-release sign: unknown option --fetch\n", sign},
      {{"verify", "--settings", "s"}, "zunor-release verify: missing --manifest\n", verify},
      {{"verify", "--manifest", "m", "--host", kHost, "--key-id", "0123456789abcdef"},
       "zunor-release verify: missing --public-key\n", verify},
      {{"verify", "--manifest", "m", "--settings", "s", "--package", "p", "--fetch"},
       "zunor-release verify: --package and --fetch exclude each other\n", verify},
      {{"verify", "--manifest", "m", "--fetch=yes", "--settings", "s"},
       "zunor-release verify: --fetch takes no value\n", verify},
  };
  for (const usageCase& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = c.args;
    outcome o = run(args);
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_TRUE(o.Stderr.starts_with(c.firstLine + c.usage)) << o.Stderr;
  }
}

// The passphrase typed on the terminal is never echoed; a large package
// shows a progress bar on the terminal while it is hashed.
TEST_F(ZunorRelease, TerminalPassphraseIsNotEchoedAndLargePackagesShowProgress) {
  scopedTempDir dir;
  const std::string passphrase = "tr0ub4dor&3";
  const std::string newPrompt = "New passphrase for the release key: ";
  const std::string repeatPrompt = "Repeat the passphrase: ";
  const std::string openPrompt = "Passphrase for the release key: ";

  outcome differ = runOnTerminal({"keygen", "--out", dir / "differ", "--host", kHost},
                                 {{newPrompt, passphrase}, {repeatPrompt, passphrase + "x"}});
  EXPECT_EQ(differ.Status, 1);
  EXPECT_EQ(differ.Stdout, newPrompt + "\r\n" + repeatPrompt + "\r\n" +
                               "zunor-release keygen: the two passphrases differ\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "differ"));

  outcome made = runOnTerminal({"keygen", "--out", dir / "keys", "--host", kHost},
                               {{newPrompt, passphrase}, {repeatPrompt, passphrase}});
  EXPECT_EQ(made.Status, 0) << made.Stdout;
  EXPECT_EQ(made.Stdout.find(passphrase), std::string::npos);
  EXPECT_TRUE(made.Stdout.starts_with(newPrompt + "\r\n" + repeatPrompt + "\r\n" +
                                      "private key: " + (dir / "keys/release-key.pem") +
                                      " (mode 0600, encrypted with the passphrase)\r\n"))
      << made.Stdout;
  writeText(dir / "passphrase", passphrase + "\n");
  auto key = readPrivateKeyPem(dir / "keys/release-key.pem", {passphraseOrigin::file, dir / "passphrase"});
  EXPECT_TRUE(key) << key.error().Text;

  const std::string package = dir / "large.pkg";
  writeText(package, std::string(static_cast<size_t>(9) * 1024 * 1024, 'z'));
  outcome signedRun = runOnTerminal(
      {"sign", "--key", dir / "keys/release-key.pem", "--settings", dir / "keys/release-settings.env",
       "--package", package, "--version", "1.4.0", "--build", "12", "--url", kUrl, "--out",
       dir / "macos-update.json"},
      {{openPrompt, passphrase}});
  EXPECT_EQ(signedRun.Status, 0) << signedRun.Stdout;
  EXPECT_EQ(signedRun.Stdout.find(passphrase), std::string::npos);
  const std::string bar = "\rhashing " + package + " [" + std::string(40, '#') + "] 100%\r\n";
  EXPECT_TRUE(signedRun.Stdout.ends_with(bar + "accepted: build=12 version=1.4.0 size=9437184 url=" +
                                         kUrl + "\r\nwrote " + (dir / "macos-update.json") + "\r\n"))
      << signedRun.Stdout;
}

TEST_F(ZunorRelease, HelpForEachCommandGoesToStandardOutput) {
  struct helpCase {
    std::vector<std::string> args;
    std::string start;
    std::string mentions;
  };
  const helpCase cases[] = {
      {{"--help"}, "Usage: zunor-release COMMAND [OPTIONS]\n", "Exit status: 0 on success, 1 on a failure"},
      {{"keygen", "--help"}, "Usage: zunor-release keygen --out DIR --host HOST\n",
       "The key id (ZUNOR_RELEASE_KEY_ID) is the first 8 bytes of SHA-256 over the\n"
       "big-endian bytes of the public modulus, without leading zero bytes, as 16\n"
       "lower-case hexadecimal characters."},
      // --help wins over everything else on the line.
      {{"sign", "--key", "k", "--help"}, "Usage: zunor-release sign --key KEY", "--no-passphrase"},
      {{"verify", "-h"}, "Usage: zunor-release verify --manifest FILE [--package PKG | --fetch]\n",
       "--fetch"},
  };
  for (const helpCase& c : cases) {
    SCOPED_TRACE(c.args.front());
    outcome o = run(c.args);
    EXPECT_EQ(o.Status, 0);
    EXPECT_EQ(o.Stderr, "");
    EXPECT_TRUE(o.Stdout.starts_with(c.start)) << o.Stdout;
    EXPECT_NE(o.Stdout.find(c.mentions), std::string::npos) << o.Stdout;
  }
}

}  // namespace
}  // namespace zunor::release
