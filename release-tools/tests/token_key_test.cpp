// Tests of the release key in a token, against a real software token:
// SoftHSM2, with a token made for each test in a temporary folder and the
// module loaded by path. Where a test counts logins or checks the signing
// mechanism, the module is loaded through the recording module of these
// tests, which passes every call on to SoftHSM2.
#include "token_key.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "manifest_json.hpp"
#include "release_key.hpp"
#include "soft_token.hpp"
#include "test_files.hpp"

namespace zunor::release {
namespace {

using testing::readText;
using testing::runTool;
using testing::softToken;

// Tests load the module straight from this path, with no recorder in between, when they count
// neither calls nor mechanisms.
const std::string kSoftHsm = testing::kSoftHsmModule;
// The recording module's path, fixed by the build. It forwards each call to the module named by
// ZUNOR_TEST_PKCS11_MODULE and logs calls to ZUNOR_TEST_PKCS11_LOG, both set in SetUp.
const std::string kRecorder = ZUNOR_TEST_PKCS11_RECORDER;
const std::string kPin = testing::kTokenPin;
const std::string kHost = "updates.zunor.test";
// Names the release key by the token label and object label. makeReleaseKey adds id=%01 when it
// creates the key.
const std::string kKeyUri = "pkcs11:token=release;object=zunor-release";

// Copies text into a secretText one character at a time. The test fails at any character that push
// refuses.
secretText secret(const std::string& text) {
  secretText s;
  for (char c : text) EXPECT_TRUE(s.push(c));
  return s;
}

// A PIN source that gives text and counts how often it is asked.
pinFn pinGiving(const std::string& text, int* asked) {
  // Copies text into the lambda and shares asked through the pointer, so asked must outlive every
  // call. Each call also checks that the PIN is asked for the token labelled "release".
  return [text, asked](const std::string& label) -> result<secretText> {
    EXPECT_EQ(label, "release");
    ++*asked;
    return secret(text);
  };
}

// The key id is the only part that varies. The signed message and the updater's verdict both
// depend on it matching the modulus under test.
releaseManifest sampleManifest(const std::string& keyId) {
  releaseManifest m;
  m.Schema = kManifestSchema;
  m.Platform = kManifestPlatform;
  m.Channel = kManifestChannel;
  m.Version = "1.4.0";
  m.Build = 12;
  m.URL = "https://" + kHost + "/Zunor-macOS-Agent-v1.4.0.pkg";
  m.SHA256 = std::string(64, 'a');
  m.Size = 524288;
  m.KeyID = keyId;
  return m;
}

// What the updater built with the settings of modulus decides about the
// manifest signed with signature: empty when it accepts it.
std::string updaterVerdict(const std::vector<unsigned char>& modulus, const std::string& signature) {
  // Builds the updater's settings from the modulus alone: its key id comes from keyIdOfModulus and
  // its hex from lowerHex. The manifest is encoded and decoded before verification, so the
  // signature also passes through the manifest's text form.
  releaseSettings settings{kHost, keyIdOfModulus(modulus), lowerHex(modulus)};
  auto key = loadReleaseKey(settings);
  if (!key) return key.error().Text;
  releaseManifest m = sampleManifest(settings.KeyID);
  m.Signature = signature;
  auto decoded = decodeManifest(encodeManifest(m));
  if (!decoded) return decoded.error().Text;
  auto verdict = verifyManifest(*key, *decoded);
  return verdict ? "" : verdict.error().Text;
}

// The token's own objects, reached past the code under test, for making
// keys of other shapes and for reading what the code made. Short-lived: the
// module is finalized again before the code under test loads it.
class rawToken {
 public:
  // Opens the token directly, without the code under test: it loads SoftHSM2, lists at most 4
  // slots holding a token, and keeps the last one marked initialized. It then opens a read-write
  // session and logs in as the user with kPin. If loading fails, the slot stays 0 and no session
  // is opened.
  rawToken() {
    auto m = pkcs11::module::load(kSoftHsm);
    if (!m) {
      ADD_FAILURE() << m.error().Text;
      return;
    }
    module_ = std::move(*m);
    CK_FUNCTION_LIST* functions = module_.functions();
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    EXPECT_EQ(functions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (functions->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
        slot_ = slots[i];
      }
    }
    auto opened = pkcs11::session::open(functions, slot_, tokenAccess::readWrite);
    if (!opened) {
      ADD_FAILURE() << opened.error().Text;
      return;
    }
    session_ = std::move(*opened);
    EXPECT_EQ(functions->C_Login(session_.handle(), CKU_USER,
                         reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())), kPin.size()),
              CKR_OK);
  }

  CK_FUNCTION_LIST* f() const { return module_.functions(); }
  CK_SESSION_HANDLE s() const { return session_.handle(); }

  CK_FLAGS tokenFlags() const {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f()->C_GetTokenInfo(slot_, &info), CKR_OK);
    return info.flags;
  }

  // The objects labelled label, of one class or of any.
  std::vector<CK_OBJECT_HANDLE> find(const std::string& label, std::optional<CK_OBJECT_CLASS> cls = {}) const {
    // The class value is attached to the search only when cls is given. Otherwise any class with
    // the label matches.
    CK_OBJECT_CLASS c = cls.value_or(0);
    std::vector<CK_ATTRIBUTE> search{{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    if (cls) search.push_back({CKA_CLASS, &c, sizeof c});
    EXPECT_EQ(f()->C_FindObjectsInit(s(), search.data(), search.size()), CKR_OK);
    // Collects at most 16 handles in a single C_FindObjects call, which is enough for the few
    // objects these tests create.
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    EXPECT_EQ(f()->C_FindObjects(s(), found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(f()->C_FindObjectsFinal(s()), CKR_OK);
    found.resize(count);
    return found;
  }

  // Reads the attribute in two calls: the first with no buffer to learn its length, the second to
  // fill a buffer of that size. A value the token won't reveal comes back empty.
  std::vector<unsigned char> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(f()->C_GetAttributeValue(s(), object, &a, 1), CKR_OK) << type;
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    std::vector<unsigned char> value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(f()->C_GetAttributeValue(s(), object, &a, 1), CKR_OK) << type;
    return value;
  }

  bool flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
    std::vector<unsigned char> v = attribute(object, type);
    // True only for a one-byte CK_TRUE, so an attribute that is unreadable or missing counts as
    // false.
    return v.size() == 1 && v[0] == CK_TRUE;
  }

  // An RSA key pair of any size and exponent, labelled label, with id.
  void makeRsa(const std::string& label, unsigned char id, CK_ULONG bits, std::vector<unsigned char> exponent,
               bool everyUse = false) const {
    // The flag values are locals whose addresses go into the templates, so they must stay alive
    // until C_GenerateKeyPair returns.
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL askEveryUse = everyUse ? CK_TRUE : CK_FALSE;
    CK_BBOOL no = CK_FALSE;
    // The public half is a non-private token object that can verify. The private half is private,
    // sensitive and able to sign, and CKA_ALWAYS_AUTHENTICATE follows everyUse. Both halves share
    // label and id, which lets URIs name them with object= and id=.
    std::vector<CK_ATTRIBUTE> pub{{CKA_TOKEN, &yes, 1},
                                  {CKA_PRIVATE, &no, 1},
                                  {CKA_VERIFY, &yes, 1},
                                  {CKA_MODULUS_BITS, &bits, sizeof bits},
                                  {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                                  {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                  {CKA_ID, &id, 1}};
    std::vector<CK_ATTRIBUTE> priv{{CKA_TOKEN, &yes, 1},
                                   {CKA_PRIVATE, &yes, 1},
                                   {CKA_SENSITIVE, &yes, 1},
                                   {CKA_SIGN, &yes, 1},
                                   {CKA_ALWAYS_AUTHENTICATE, &askEveryUse, 1},
                                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                   {CKA_ID, &id, 1}};
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a = 0;
    CK_OBJECT_HANDLE b = 0;
    EXPECT_EQ(f()->C_GenerateKeyPair(s(), &mechanism, pub.data(), pub.size(), priv.data(), priv.size(), &a, &b),
              CKR_OK);
  }

  void makeEcP256(const std::string& label) const {
    CK_BBOOL yes = CK_TRUE;
    // DER of the OID 1.2.840.10045.3.1.7 (P-256).
    unsigned char curve[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_BBOOL no = CK_FALSE;
    // Marks the EC private key only as able to sign, so that any refusal comes from the key's
    // shape and not from its usage flags.
    std::vector<CK_ATTRIBUTE> pub{{CKA_TOKEN, &yes, 1},
                                  {CKA_PRIVATE, &no, 1},
                                  {CKA_EC_PARAMS, curve, sizeof curve},
                                  {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    std::vector<CK_ATTRIBUTE> priv{{CKA_TOKEN, &yes, 1},
                                   {CKA_PRIVATE, &yes, 1},
                                   {CKA_SIGN, &yes, 1},
                                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a = 0;
    CK_OBJECT_HANDLE b = 0;
    EXPECT_EQ(f()->C_GenerateKeyPair(s(), &mechanism, pub.data(), pub.size(), priv.data(), priv.size(), &a, &b),
              CKR_OK);
  }

  void destroy(CK_OBJECT_HANDLE object) const { EXPECT_EQ(f()->C_DestroyObject(s(), object), CKR_OK); }

 private:
  pkcs11::module module_;
  pkcs11::session session_;
  CK_SLOT_ID slot_ = 0;
};

// The public exponent 65537 as big-endian bytes, 0x010001, the exponent the updater requires.
const std::vector<unsigned char> kF4 = {0x01, 0x00, 0x01};

// A fresh SoftHSM2 token "release" with user PIN kPin, in a folder of this
// test; the recording module logs into calls.log there.
class TokenKey : public ::testing::Test {
 protected:
  // The recorder reads these variables. Unsetting NO_SHA256_RSA keeps a previous test's setting
  // out of this one, because the environment is shared by the whole process.
  void SetUp() override {
    ::setenv("ZUNOR_TEST_PKCS11_MODULE", kSoftHsm.c_str(), 1);
    ::setenv("ZUNOR_TEST_PKCS11_LOG", log().c_str(), 1);
    ::unsetenv("ZUNOR_TEST_PKCS11_NO_SHA256_RSA");
  }

  std::string log() const { return token_.dir() / "calls.log"; }
  // No log file means the recorder logged nothing since it was last cleared.
  std::string calls() const { return std::filesystem::exists(log()) ? readText(log()) : ""; }
  // Deleting the log discards calls made earlier, for example by makeReleaseKey, so a check sees
  // only the calls of the step that follows.
  void clearCalls() const { std::filesystem::remove(log()); }

  // The release key made by the code under test, labelled zunor-release.
  static std::vector<unsigned char> makeReleaseKey() {
    // Generates the key through the code under test: it opens kKeyUri;id=%01 read-write, generates
    // the pair, and expects exactly one PIN request. It returns the public modulus, or an empty
    // vector on failure.
    int asked = 0;
    auto key = tokenKey::open({kKeyUri + ";id=%01", kSoftHsm}, tokenAccess::readWrite);
    EXPECT_TRUE(key) << key.error().Text;
    if (!key) return {};
    auto modulus = key->generateKeyPair(pinGiving(kPin, &asked));
    EXPECT_TRUE(modulus) << modulus.error().Text;
    EXPECT_EQ(asked, 1);
    return modulus ? *modulus : std::vector<unsigned char>();
  }

  // Opens the key of uri through module and signs the sample manifest's
  // message with it.
  static result<std::string> signWith(const std::string& uri, const std::string& module, const pinFn& pin,
                                      const std::vector<unsigned char>& modulus) {
    // Opens the key read-only, as signing does, and signs the message of a sample manifest whose
    // key id comes from modulus. Failing to open passes the open error straight through.
    auto key = tokenKey::open({uri, module}, tokenAccess::readOnly);
    if (!key) return std::unexpected(key.error());
    return key->signBase64(message(sampleManifest(keyIdOfModulus(modulus))), pin);
  }

  softToken token_;
};

TEST_F(TokenKey, KeyMadeOnTheTokenSignsManifestsTheUpdaterAccepts) {
  const std::vector<unsigned char> modulus = makeReleaseKey();
  // 384 bytes is 3072 bits, and a first byte of at least 0x80 means the top bit is set, so the
  // modulus has no leading zero bits.
  ASSERT_EQ(modulus.size(), 384u);
  EXPECT_GE(modulus[0], 0x80);  // a full 3072-bit modulus
  {
    rawToken token;
    auto privateKeys = token.find("zunor-release", CKO_PRIVATE_KEY);
    auto publicKeys = token.find("zunor-release", CKO_PUBLIC_KEY);
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(publicKeys.size(), 1u);
    // The private key must be stored on the token, private, sensitive from creation and never
    // extractable, and allowed only to sign. Decryption and unwrapping must not be allowed.
    for (CK_ATTRIBUTE_TYPE yes : {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE,
                                  CKA_NEVER_EXTRACTABLE, CKA_SIGN}) {
      EXPECT_TRUE(token.flag(privateKeys[0], yes)) << "private key attribute " << yes;
    }
    for (CK_ATTRIBUTE_TYPE no : {CKA_EXTRACTABLE, CKA_DECRYPT, CKA_UNWRAP}) {
      EXPECT_FALSE(token.flag(privateKeys[0], no)) << "private key attribute " << no;
    }
    EXPECT_TRUE(token.flag(publicKeys[0], CKA_TOKEN));
    // Both halves carry the id 01 taken from the URI's id=%01.
    EXPECT_EQ(token.attribute(privateKeys[0], CKA_ID), std::vector<unsigned char>{0x01});
    EXPECT_EQ(token.attribute(publicKeys[0], CKA_ID), std::vector<unsigned char>{0x01});
    EXPECT_EQ(token.attribute(publicKeys[0], CKA_PUBLIC_EXPONENT), kF4);
    EXPECT_EQ(token.attribute(publicKeys[0], CKA_MODULUS), modulus);
  }

  int asked = 0;
  auto key = tokenKey::open({kKeyUri, kSoftHsm}, tokenAccess::readOnly);
  ASSERT_TRUE(key) << key.error().Text;
  EXPECT_EQ(key->tokenLabel(), "release");
  EXPECT_EQ(key->mechanism(), signingMechanism::sha256RsaPkcs);
  // asked stays 0, so reading the public modulus does not log in. The following signature raises
  // it to exactly 1.
  auto read = key->releaseModulus(pinGiving(kPin, &asked));
  ASSERT_TRUE(read) << read.error().Text;
  EXPECT_EQ(*read, modulus);
  EXPECT_EQ(asked, 0) << "the public key is read without a login";
  auto signature = key->signBase64(message(sampleManifest(keyIdOfModulus(modulus))), pinGiving(kPin, &asked));
  ASSERT_TRUE(signature) << signature.error().Text;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(updaterVerdict(modulus, *signature), "");

  // The signature covers the signed message: another build fails.
  releaseSettings settings{kHost, keyIdOfModulus(modulus), lowerHex(modulus)};
  releaseManifest changed = sampleManifest(settings.KeyID);
  changed.Build = 13;
  changed.Signature = *signature;
  auto updaterKey = loadReleaseKey(settings);
  ASSERT_TRUE(updaterKey);
  auto verdict = verifyManifest(*updaterKey, changed);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().Text, "macOS release signature verification failed");
}

// PKCS#1 v1.5 signatures are deterministic, so the raw mechanism over the
// DigestInfo must give exactly the bytes of CKM_SHA256_RSA_PKCS.
TEST_F(TokenKey, TokensWithoutSha256RsaSignTheDigestInfoWithTheSameResult) {
  const std::vector<unsigned char> modulus = makeReleaseKey();
  int asked = 0;
  clearCalls();
  // The log holds a user login (CKU_USER is 0x1) and a sign init with CKM_SHA256_RSA_PKCS (0x40).
  auto hashed = signWith(kKeyUri, kRecorder, pinGiving(kPin, &asked), modulus);
  ASSERT_TRUE(hashed) << hashed.error().Text;
  EXPECT_EQ(calls(), "C_Login 0x1\nC_SignInit 0x40\n");

  ::setenv("ZUNOR_TEST_PKCS11_NO_SHA256_RSA", "1", 1);
  clearCalls();
  auto key = tokenKey::open({kKeyUri, kRecorder}, tokenAccess::readOnly);
  ASSERT_TRUE(key) << key.error().Text;
  EXPECT_EQ(key->mechanism(), signingMechanism::rsaPkcsOverDigestInfo);
  auto raw = key->signBase64(message(sampleManifest(keyIdOfModulus(modulus))), pinGiving(kPin, &asked));
  ASSERT_TRUE(raw) << raw.error().Text;
  // The sign init now uses CKM_RSA_PKCS (0x1) over the DigestInfo, and the test expects the same
  // base64 signature byte for byte.
  EXPECT_EQ(calls(), "C_Login 0x1\nC_SignInit 0x1\n");
  EXPECT_EQ(*raw, *hashed);
  EXPECT_EQ(updaterVerdict(modulus, *raw), "");
}

// One login attempt per command, whatever goes wrong: a wrong PIN costs the
// token one try and is not tried again; a PIN the token cannot take costs
// nothing. Afterwards the token still takes the right PIN.
TEST_F(TokenKey, WrongPinIsTriedOnceAndTheTokenStaysUsable) {
  const std::vector<unsigned char> modulus = makeReleaseKey();
  // A PIN source that fails with its own error. That error must be passed through unchanged, and
  // no login may be attempted.
  auto noTerminal = [](const std::string&) -> result<secretText> { return fail("no terminal for the PIN"); };
  struct pinCase {
    const char* name;
    pinFn pin;
    std::string error;
    std::string calls;
  };
  int asked = 0;
  // asked is shared by both pinGiving sources and is never checked here. The recorded calls show
  // the attempts instead: one C_Login for the wrong PIN, and none for a two-character PIN that
  // falls outside the token's 4 to 255 range.
  const pinCase cases[] = {
      {"wrong PIN", pinGiving("000000", &asked),
       "wrong PIN for token \"release\"; the token counts wrong PINs, so check the PIN before trying again",
       "C_Login 0x1\n"},
      {"PIN too short for the token", pinGiving("12", &asked),
       "the PIN of token \"release\" has 4 to 255 characters; the one given has 2 (not tried)", ""},
      {"no PIN to be had", noTerminal, "no terminal for the PIN", ""},
  };
  for (const pinCase& c : cases) {
    SCOPED_TRACE(c.name);
    clearCalls();
    auto signature = signWith(kKeyUri, kRecorder, c.pin, modulus);
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().Text, c.error);
    EXPECT_EQ(calls(), c.calls);
  }
  {
    // Logging in with the right PIN here also proves the token still accepts it. The flags then
    // show that the one wrong try has neither locked the user PIN nor left only one try.
    rawToken token;  // logs in with the right PIN itself
    CK_FLAGS flags = token.tokenFlags();
    EXPECT_EQ(flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY), 0u);
  }
  clearCalls();
  auto signature = signWith(kKeyUri, kRecorder, pinGiving(kPin, &asked), modulus);
  ASSERT_TRUE(signature) << signature.error().Text;
  EXPECT_EQ(calls(), "C_Login 0x1\nC_SignInit 0x40\n");
  EXPECT_EQ(updaterVerdict(modulus, *signature), "");
}

TEST_F(TokenKey, UriMustNameExactlyOneKey) {
  const std::vector<unsigned char> release = makeReleaseKey();
  // twin3 is the modulus of the twin whose id is 3. lonely is a private key whose public half is
  // deleted after its modulus is read.
  std::vector<unsigned char> twin3;
  std::vector<unsigned char> lonely;
  {
    rawToken token;
    token.makeRsa("twin", 2, 3072, kF4);
    token.makeRsa("twin", 3, 3072, kF4);
    token.makeRsa("lonely", 4, 3072, kF4);
    for (CK_OBJECT_HANDLE twin : token.find("twin", CKO_PUBLIC_KEY)) {
      if (token.attribute(twin, CKA_ID) == std::vector<unsigned char>{3}) twin3 = token.attribute(twin, CKA_MODULUS);
    }
    auto lonelyPublic = token.find("lonely", CKO_PUBLIC_KEY);
    ASSERT_EQ(lonelyPublic.size(), 1u);
    lonely = token.attribute(lonelyPublic[0], CKA_MODULUS);
    // Only the public object is destroyed, so "lonely" remains as a private key alone, and the
    // test expects it to be found and to sign.
    token.destroy(lonelyPublic[0]);
  }
  struct uriCase {
    const char* name;
    std::string uri;
    std::string error;  // empty: signs with modulus
    std::vector<unsigned char> modulus;
  };
  // An empty error means a signature that verifies under the case's modulus. "every key on the
  // token" matches several public keys and so is refused the same way as the two twins. The token
  // label in "another token" matches nothing, and the error lists the tokens present.
  const uriCase cases[] = {
      {"the release key", kKeyUri, "", release},
      {"the release key by id and type", "pkcs11:token=release;id=%01;type=private", "", release},
      {"no such object", "pkcs11:token=release;object=absent", "no key on token \"release\" matches the URI", {}},
      {"two keys of one name", "pkcs11:token=release;object=twin",
       "more than one public key on token \"release\" matches the URI; name one with object= or id=", {}},
      {"one of the two by its id", "pkcs11:token=release;object=twin;id=%03", "", twin3},
      {"a private key without its public half", "pkcs11:token=release;object=lonely", "", lonely},
      {"every key on the token", "pkcs11:token=release",
       "more than one public key on token \"release\" matches the URI; name one with object= or id=", {}},
      {"a certificate", "pkcs11:token=release;object=zunor-release;type=cert",
       "the PKCS#11 URI pkcs11:token=release;object=zunor-release;type=cert names an object that is not a key; "
       "a release key is type=private or type=public",
       {}},
      {"another token", "pkcs11:token=other;object=zunor-release",
       "no token in PKCS#11 module " + kSoftHsm + " matches the URI (tokens present: \"release\")", {}},
      {"an unknown attribute", "pkcs11:token=release;object=zunor-release;colour=red",
       "invalid PKCS#11 URI pkcs11:token=release;object=zunor-release;colour=red: it has the attribute "
       "\"colour\", which this tool does not know",
       {}},
  };
  for (const uriCase& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    // A case that fails gets an empty modulus, which only feeds the sample manifest's key id and
    // is never verified.
    auto signature = signWith(c.uri, kSoftHsm, pinGiving(kPin, &asked), c.modulus);
    if (!c.error.empty()) {
      ASSERT_FALSE(signature);
      EXPECT_EQ(signature.error().Text, c.error);
      continue;
    }
    ASSERT_TRUE(signature) << signature.error().Text;
    // Each successful case costs exactly one PIN request.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(updaterVerdict(c.modulus, *signature), "");
  }
}

// The URI is judged by its parsed attributes: a label that only looks like
// a PIN attribute names a key, and every attribute the tool does not take
// is named, in the query as in the path.
TEST_F(TokenKey, UriIsJudgedByItsAttributesNotByItsText) {
  // The label pin-value-key contains the text "pin-value" but is only an object label. A
  // successful case therefore shows that the PIN check looks at parsed attribute names, not at
  // substrings.
  std::vector<unsigned char> pinValueKey;
  {
    rawToken token;
    token.makeRsa("pin-value-key", 8, 3072, kF4);
    auto found = token.find("pin-value-key", CKO_PUBLIC_KEY);
    ASSERT_EQ(found.size(), 1u);
    pinValueKey = token.attribute(found[0], CKA_MODULUS);
  }
  const std::string noPin =
      "the PKCS#11 URI must not hold a PIN (pin-value or pin-source); it is asked for on the terminal or "
      "read from --pin-file";
  auto unknown = [](const std::string& uri, const std::string& name) {
    return "invalid PKCS#11 URI " + uri + ": it has the attribute \"" + name + "\", which this tool does not know";
  };
  struct uriCase {
    const char* name;
    std::string uri;
    std::string error;  // empty: signs with the key labelled pin-value-key
  };
  const std::string base = "pkcs11:token=release;object=pin-value-key";
  // Refused: a PIN given as pin-value (even empty), as pin-source, as pinfile, or after
  // module-path. Unknown attributes in the path or query, including x- ones, are named, and so is
  // an unknown type value.
  const uriCase cases[] = {
      {"a label that holds pin-value", base, ""},
      {"the same label with its id and module", base + ";id=%08?module-path=" + kSoftHsm, ""},
      {"pin-value", base + "?pin-value=123456", noPin},
      {"an empty pin-value", base + "?pin-value=", noPin},
      {"pin-source", base + "?pin-source=file:/etc/pin", noPin},
      {"p11-kit's older pinfile", base + "?pinfile=/etc/pin", noPin},
      {"a PIN after the module", base + "?module-path=" + kSoftHsm + "&pin-value=123456", noPin},
      {"an unknown path attribute", base + ";colour=red", unknown(base + ";colour=red", "colour")},
      {"an unknown query attribute", base + "?colour=red", unknown(base + "?colour=red", "colour")},
      {"a vendor query attribute", base + "?x-colour=red", unknown(base + "?x-colour=red", "x-colour")},
      {"an unknown type", "pkcs11:token=release;type=colour",
       "invalid PKCS#11 URI pkcs11:token=release;type=colour: it has an attribute value this tool does not know"},
  };
  for (const uriCase& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    auto signature = signWith(c.uri, kSoftHsm, pinGiving(kPin, &asked), pinValueKey);
    if (!c.error.empty()) {
      ASSERT_FALSE(signature);
      EXPECT_EQ(signature.error().Text, c.error);
      // Every refusal comes before the PIN source is called.
      EXPECT_EQ(asked, 0);
      continue;
    }
    ASSERT_TRUE(signature) << signature.error().Text;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(updaterVerdict(pinValueKey, *signature), "");
  }
}

// How messages show a key's URI: every PIN value masked, the rest as given.
TEST(ShownKeyUri, MasksEveryPinValueAndNothingElse) {
  // An empty shown value means the URI must be shown unchanged.
  struct shownCase {
    const char* name;
    std::string uri;
    std::string shown;
  };
  // Every value after a pin-value= is masked up to the next ';' or '?' in the path, or the next
  // '&' in the query. Masking ignores letter case and also matches letters given as %XX, and
  // applies inside another value and to text that isn't a URI at all. A pin-source, and a % too
  // short to decode, are left as they are.
  const shownCase cases[] = {
      {"no PIN", "pkcs11:token=release;object=pin-value-key?module-path=/m", ""},
      {"in the path", "pkcs11:token=t;pin-value=1234;object=k", "pkcs11:token=t;pin-value=***;object=k"},
      {"at the end of the path", "pkcs11:token=t;pin-value=1234", "pkcs11:token=t;pin-value=***"},
      {"before the query", "pkcs11:pin-value=12&34?module-path=/m", "pkcs11:pin-value=***?module-path=/m"},
      {"in the query, to the next '&'", "pkcs11:token=t?pin-value=1?2;3&module-path=/m",
       "pkcs11:token=t?pin-value=***&module-path=/m"},
      {"empty", "pkcs11:token=t?pin-value=", "pkcs11:token=t?pin-value=***"},
      {"twice", "pkcs11:pin-value=1;object=k?pin-value=2", "pkcs11:pin-value=***;object=k?pin-value=***"},
      {"any case", "pkcs11:token=t?Pin-VALUE=1234", "pkcs11:token=t?Pin-VALUE=***"},
      {"letters as %XX", "pkcs11:token=t?%70in%2Dvalue%3d1234", "pkcs11:token=t?%70in%2Dvalue%3d***"},
      {"inside another value", "pkcs11:object=xpin-value=1234", "pkcs11:object=xpin-value=***"},
      {"a pin-source is a path", "pkcs11:token=t?pin-source=/etc/pin", ""},
      {"a short %", "pkcs11:token=t?pin-value%2", ""},
      {"not a URI", "token=t;pin-value=1234", "token=t;pin-value=***"},
  };
  for (const shownCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shownKeyURI(c.uri), c.shown.empty() ? c.uri : c.shown);
  }
}

TEST_F(TokenKey, KeysOfAnotherShapeAreRefusedWithTheReason) {
  {
    // The test creates keys of four other shapes in a token with no release key. Each differs from
    // RSA-3072 with exponent 65537 in size, in exponent, or in algorithm.
    rawToken token;
    token.makeRsa("rsa-2048", 5, 2048, kF4);
    token.makeRsa("rsa-3072-e3", 6, 3072, {0x03});
    token.makeRsa("rsa-4096", 7, 4096, kF4);
    token.makeEcP256("ec-p256");
  }
  const std::string want = "the updater needs an RSA-3072 key with exponent 65537; this is ";
  struct shapeCase {
    const char* name;
    std::string object;
    std::string error;
  };
  const shapeCase cases[] = {
      {"RSA-2048", "rsa-2048", want + "RSA-2048 with exponent 65537"},
      {"RSA-3072 with exponent 3", "rsa-3072-e3", want + "RSA-3072 with exponent 3"},
      {"RSA-4096", "rsa-4096", want + "RSA-4096 with exponent 65537"},
      {"EC P-256", "ec-p256", want + "an EC key"},
  };
  for (const shapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    clearCalls();
    int asked = 0;
    // The key id of an empty modulus goes into the message. That doesn't matter here, because
    // every case must fail before anything is signed.
    auto signature = signWith("pkcs11:token=release;object=" + c.object, kRecorder, pinGiving(kPin, &asked), {});
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().Text, c.error);
    EXPECT_EQ(asked, 0) << "refused before the PIN is asked";
    // An empty log shows that neither a login nor a sign init happened: the shape is judged from
    // public attributes alone.
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(TokenKey, ModuleAndTokenProblemsAreNamed) {
  makeReleaseKey();
  struct openCase {
    const char* name;
    std::string uri;
    std::string module;
    std::string error;  // empty: opens
  };
  // The module can come from --pkcs11-module, from the URI's module-path, or from both when they
  // agree. Conflicting modules, a missing file, a file that isn't a module, a PIN, bad
  // percent-encoding and a non-pkcs11 scheme are each refused at open time with the message shown.
  const openCase cases[] = {
      {"module-path in the URI", kKeyUri + "?module-path=" + kSoftHsm, "", ""},
      {"the same module both ways", kKeyUri + "?module-path=" + kSoftHsm, kSoftHsm, ""},
      {"no module", kKeyUri, "", "no PKCS#11 module: give --pkcs11-module PATH or module-path in the URI"},
      {"missing module", kKeyUri, "/nonexistent/libpkcs11.so",
       "PKCS#11 module /nonexistent/libpkcs11.so: No such file or directory"},
      {"not a module", kKeyUri, "/etc/passwd",
       "load PKCS#11 module /etc/passwd: couldn't load module: /etc/passwd: /etc/passwd: invalid ELF header"},
      {"two different modules", kKeyUri + "?module-path=/opt/other.so", kSoftHsm,
       "--pkcs11-module " + kSoftHsm + " and the URI's module-path /opt/other.so differ"},
      {"a PIN in the URI", kKeyUri + "?pin-value=123456", kSoftHsm,
       "the PKCS#11 URI must not hold a PIN (pin-value or pin-source); it is asked for on the terminal or "
       "read from --pin-file"},
      {"bad percent-encoding", "pkcs11:token=rel%zz", kSoftHsm,
       "invalid PKCS#11 URI pkcs11:token=rel%zz: URI encoding invalid or corrupted"},
      {"not a PKCS#11 URI", "file:///key.pem", kSoftHsm,
       "invalid PKCS#11 URI file:///key.pem: URI scheme must be 'pkcs11:'"},
  };
  for (const openCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = tokenKey::open({c.uri, c.module}, tokenAccess::readOnly);
    if (c.error.empty()) {
      EXPECT_TRUE(key) << key.error().Text;
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text, c.error);
  }

  // The token taken away: the module then shows only its blank slot.
  ASSERT_EQ(runTool({"softhsm2-util", "--delete-token", "--token", "release"}), 0);
  auto key = tokenKey::open({kKeyUri, kSoftHsm}, tokenAccess::readOnly);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text, "no token in PKCS#11 module " + kSoftHsm + " matches the URI (no token is present)");
}

TEST_F(TokenKey, KeygenNeverMakesASecondKeyOfOneName) {
  const std::vector<unsigned char> release = makeReleaseKey();
  struct keygenCase {
    const char* name;
    std::string uri;
    std::string pin;
    std::string error;
  };
  // Refused: a URI without an object label, a label already held by an object on the token, and a
  // wrong PIN when the label is new. The first two cases use the right PIN, so those refusals
  // don't depend on the login.
  const keygenCase cases[] = {
      {"no object", "pkcs11:token=release;id=%09", kPin,
       "the PKCS#11 URI names no object: give the new key its label with object="},
      {"the name of the release key", kKeyUri, kPin,
       "token \"release\" already holds an object that the URI names; refusing to make a second key of that name"},
      {"a wrong PIN", "pkcs11:token=release;object=second", "000000",
       "wrong PIN for token \"release\"; the token counts wrong PINs, so check the PIN before trying again"},
  };
  for (const keygenCase& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    auto key = tokenKey::open({c.uri, kSoftHsm}, tokenAccess::readWrite);
    ASSERT_TRUE(key) << key.error().Text;
    auto modulus = key->generateKeyPair(pinGiving(c.pin, &asked));
    ASSERT_FALSE(modulus);
    EXPECT_EQ(modulus.error().Text, c.error);
  }
  rawToken token;
  // The two objects are the release key's public and private halves. The unchanged modulus shows
  // that no case replaced or added a key.
  EXPECT_EQ(token.find("zunor-release").size(), 2u);
  EXPECT_EQ(token.find("second").size(), 0u);
  auto publicKeys = token.find("zunor-release", CKO_PUBLIC_KEY);
  ASSERT_EQ(publicKeys.size(), 1u);
  EXPECT_EQ(token.attribute(publicKeys[0], CKA_MODULUS), release);
}

// A token pulled out between reading the key and signing: the module's
// failure, named with the token, and no signature.
TEST_F(TokenKey, TokenTakenAwayDuringTheCommand) {
  makeReleaseKey();
  auto key = tokenKey::open({kKeyUri, kSoftHsm}, tokenAccess::readOnly);
  ASSERT_TRUE(key) << key.error().Text;
  int asked = 0;
  // The public modulus is read while the token is still present, without a login.
  auto modulus = key->releaseModulus(pinGiving(kPin, &asked));
  ASSERT_TRUE(modulus) << modulus.error().Text;
  ASSERT_EQ(runTool({"softhsm2-util", "--delete-token", "--token", "release"}), 0);
  auto signature = key->signBase64(message(sampleManifest(keyIdOfModulus(*modulus))), pinGiving(kPin, &asked));
  ASSERT_FALSE(signature);
  // SoftHSM2 says no more than this; a hardware token says
  // CKR_DEVICE_REMOVED or CKR_TOKEN_NOT_PRESENT.
  EXPECT_EQ(signature.error().Text, "token \"release\": C_GetTokenInfo: internal error (CKR_GENERAL_ERROR)");
  // asked stays 0: the token is checked before the PIN source is called, so a token that has
  // vanished costs no PIN request.
  EXPECT_EQ(asked, 0);
}

// A key that asks for the PIN at every use (as a YubiKey's signature slot
// does) gets the PIN typed once, given again for the signature itself.
TEST_F(TokenKey, KeyThatAsksForThePinAtEveryUse) {
  std::vector<unsigned char> modulus;
  {
    rawToken token;
    // The private key is created with CKA_ALWAYS_AUTHENTICATE set, and the block confirms the
    // token stored it that way.
    token.makeRsa("every-use", 8, 3072, kF4, true);
    auto publicKeys = token.find("every-use", CKO_PUBLIC_KEY);
    ASSERT_EQ(publicKeys.size(), 1u);
    modulus = token.attribute(publicKeys[0], CKA_MODULUS);
    EXPECT_TRUE(token.flag(token.find("every-use", CKO_PRIVATE_KEY).at(0), CKA_ALWAYS_AUTHENTICATE));
  }
  clearCalls();
  int asked = 0;
  auto signature = signWith("pkcs11:token=release;object=every-use", kRecorder, pinGiving(kPin, &asked), modulus);
  ASSERT_TRUE(signature) << signature.error().Text;
  EXPECT_EQ(asked, 1);
  // The PIN is asked once but used twice: a user login (0x1), the sign init, then a
  // context-specific login (0x2) for the signing operation itself.
  EXPECT_EQ(calls(), "C_Login 0x1\nC_SignInit 0x40\nC_Login 0x2\n");
  EXPECT_EQ(updaterVerdict(modulus, *signature), "");
}

}  // namespace
}  // namespace zunor::release
