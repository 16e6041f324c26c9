/*
 * Checks that the release settings file is read and written consistently. A file written by
 * formatSettingsFile reads back unchanged. parseSettingsFile accepts only the three ZUNOR_RELEASE_
 * settings, each given once, in any order, with comments and blank lines allowed. Every refusal is
 * named with its line and setting. The host rule and the next-key rules are also run through the
 * build's CMake check, which runTool starts as a script that includes cmake/ReleaseSettings.cmake,
 * and each case expects the parser and the build to agree. Error texts are compared whole, so any
 * change to a message's wording breaks these tests.
 */
#include "settings_file.hpp"

#include <gtest/gtest.h>

#include "soft_token.hpp"  // runTool
#include "test_files.hpp"

namespace zunor::release {
namespace {

// Serves as the expected values in the round trip and in every parse case that succeeds. The three
// texts are copied character for character into the lines host, id and hex below.
const releaseSettings kSettings{"updates.zunor.test", "e35c457c62df80c6", "9c1587d7bf4f"};

// Writes a file to disk instead of parsing a string, so the round trip also covers
// readSettingsFile's reading of the file.
TEST(SettingsFile, ReadsBackWhatItWrites) {
  testing::scopedTempDir dir;
  testing::writeText(dir / "release-settings.env", formatSettingsFile(kSettings));
  auto read = readSettingsFile(dir / "release-settings.env");
  // Uses ASSERT rather than EXPECT, because dereferencing read below on a failed result would be
  // invalid; on failure the reader's own message is printed.
  ASSERT_TRUE(read) << read.error().Text;
  EXPECT_EQ(read->Host, kSettings.Host);
  EXPECT_EQ(read->KeyID, kSettings.KeyID);
  EXPECT_EQ(read->PublicKeyHex, kSettings.PublicKeyHex);
}

// Each case is one whole file text, fed to parseSettingsFile with the name "settings file f". That
// name starts every error message, and a line number follows it where the fault is tied to one
// line.
TEST(SettingsFile, RefusesAnythingButTheThreeSettingsOnce) {
  const std::string host = "ZUNOR_RELEASE_HOST=updates.zunor.test\n";
  const std::string id = "ZUNOR_RELEASE_KEY_ID=e35c457c62df80c6\n";
  const std::string hex = "ZUNOR_RELEASE_PUBLIC_KEY_HEX=9c1587d7bf4f\n";
  struct parseCase {
    const char* name;
    std::string text;
    // An empty error means the text must parse to exactly kSettings. A non-empty one is the full
    // expected message.
    std::string error;  // empty: kSettings
  };
  const parseCase cases[] = {
      {"any order, comments and blank lines", "# keys\n\n" + hex + id + "\n" + host, ""},
      // A shell that sources the file would keep the CR in the value.
      {"CR LF line ends", "ZUNOR_RELEASE_HOST=updates.zunor.test\r\n" + id + hex,
       "settings file f line 1: a carriage return (CR); save the file with LF line ends only"},
      {"a CR in a comment", host + "# keys\r\n" + id + hex,
       "settings file f line 2: a carriage return (CR); save the file with LF line ends only"},
      {"no final line end", host + id + hex.substr(0, hex.size() - 1), ""},
      {"missing key id", host + hex, "settings file f: ZUNOR_RELEASE_KEY_ID is missing"},
      {"given twice", host + id + hex + host,
       "settings file f line 4: ZUNOR_RELEASE_HOST is given twice"},
      {"unknown name", host + "ZUNOR_RELEASE_PORT=443\n" + id + hex,
       "settings file f line 2: unknown setting ZUNOR_RELEASE_PORT"},
      {"shell export", "export " + host + id + hex,
       "settings file f line 1: not a setting; the settings are ZUNOR_RELEASE_HOST, ZUNOR_RELEASE_KEY_ID and "
       "ZUNOR_RELEASE_PUBLIC_KEY_HEX"},
      // A line of another kind of file is not shown: it may be a secret.
      {"a passphrase file", "hunter2\n", "settings file f line 1: expected NAME=VALUE"},
      {"a secret with an equals sign", "pass=hunter2\n",
       "settings file f line 1: not a setting; the settings are ZUNOR_RELEASE_HOST, ZUNOR_RELEASE_KEY_ID and "
       "ZUNOR_RELEASE_PUBLIC_KEY_HEX"},
      {"no equals sign", host + "ZUNOR_RELEASE_KEY_ID\n" + hex,
       "settings file f line 2: expected NAME=VALUE"},
      {"space around value", "ZUNOR_RELEASE_HOST= updates.zunor.test\n" + id + hex,
       "settings file f: invalid release host \" updates.zunor.test\": a lower-case host name "
       "without scheme, port or path"},
      {"key id in upper case", host + "ZUNOR_RELEASE_KEY_ID=E35C457C62DF80C6\n" + hex,
       "settings file f: invalid key id \"E35C457C62DF80C6\": 16 lower-case hexadecimal characters"},
  };
  // SCOPED_TRACE tags each failure with the case name, because all cases run inside this single
  // test.
  for (const parseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseSettingsFile(c.text, "settings file f");
    // The parse must succeed exactly when the case expects no error. If it fails unexpectedly, the
    // parser's message is printed; if it succeeds unexpectedly, an empty string is printed.
    ASSERT_EQ(parsed.has_value(), c.error.empty()) << (parsed ? "" : parsed.error().Text);
    if (!parsed) {
      EXPECT_EQ(parsed.error().Text, c.error);
      continue;
    }
    EXPECT_EQ(parsed->Host, kSettings.Host);
    EXPECT_EQ(parsed->KeyID, kSettings.KeyID);
    EXPECT_EQ(parsed->PublicKeyHex, kSettings.PublicKeyHex);
  }
}

// The rule is the build's check of ZUNOR_RELEASE_HOST: each host is also
// given to that check, run by CMake as a script, which must agree.
TEST(CheckReleaseHost, TakesPlainLowerCaseHostNamesOnlyAsTheBuildDoes) {
  // The script calls zunor_check_release_settings with the host taken from -D HOST, an all-zero
  // key id, and a 512-character hex value built by string(REPEAT ab 256). The other arguments are
  // valid, so only the host can make the build's check fail.
  testing::scopedTempDir dir;
  const std::string script = dir / "check-host.cmake";
  testing::writeText(script, "include(" + std::string(ZUNOR_SOURCE_DIR) +
                                 "/cmake/ReleaseSettings.cmake)\n"
                                 "string(REPEAT ab 256 hex)\n"
                                 "zunor_check_release_settings(\"${HOST}\" 0000000000000000 \"${hex}\")\n");
  struct hostCase {
    const char* host;
    bool ok;
  };
  // Accepted: a single label, digits anywhere, inner hyphens, and an xn-- label. Refused: the
  // empty host, upper case, a port, a scheme, a path, a trailing dot, an empty label, a hyphen at
  // either end of a label, an underscore, a newline and a space.
  const hostCase cases[] = {
      {"updates.zunor.test", true}, {"a", true},       {"a-b.c0", true},
      {"9.example", true},          {"", false},       {"Updates.zunor.test", false},
      {"updates.zunor.test:443", false}, {"https://updates.zunor.test", false},
      {"updates.zunor.test/", false},    {"updates.zunor.test.", false},
      {".zunor.test", false},            {"-a.test", false},
      {"a-.test", false},                {"a..test", false},
      {"under_score.test", false},       {"updates.zunor.test\n", false},
      {"updates.zunor.test x", false},   {"xn--bcher-kva.test", true},
  };
  for (const hostCase& c : cases) {
    SCOPED_TRACE(c.host);
    auto checked = checkReleaseHost(c.host);
    EXPECT_EQ(checked.has_value(), c.ok);
    // The build's check must exit 0 for a host that checkReleaseHost accepts and 1 for one it
    // refuses. An empty host is passed as "HOST=".
    EXPECT_EQ(testing::runTool({ZUNOR_CMAKE_COMMAND, "-D", "HOST=" + std::string(c.host), "-P", script}),
              c.ok ? 0 : 1)
        << "the build's check";
    // A refusal quotes the host exactly as given, so the newline case carries a literal newline
    // inside the quotes.
    if (!checked) {
      EXPECT_EQ(checked.error().Text, "invalid release host \"" + std::string(c.host) +
                                          "\": a lower-case host name without scheme, port or path");
    }
  }
}

// A next key in the settings file: both its lines or neither, an id and a
// modulus of its own, and the tool's mark of whether it is shipped. The
// build judges the same settings by the same rules: each case is also given
// to its check, run by CMake as a script, which must agree.
TEST(SettingsFile, TakesANextKeyAsTheBuildDoes) {
  // This script hands the build's check a fixed host and key id. The current modulus comes from -D
  // HEX, and the next key's id and modulus come from NEXT_ID and NEXT_HEX. The shipped mark is
  // never passed to it.
  testing::scopedTempDir dir;
  const std::string script = dir / "check-next.cmake";
  testing::writeText(script, "include(" + std::string(ZUNOR_SOURCE_DIR) +
                                 "/cmake/ReleaseSettings.cmake)\n"
                                 "zunor_check_release_settings(updates.zunor.test e35c457c62df80c6 "
                                 "\"${HEX}\" \"${NEXT_ID}\" \"${NEXT_HEX}\")\n");
  // a and b are two different 512-character lower-case hex values, standing for the current and
  // next moduli. Here they need only be distinct and well formed.
  const std::string a = std::string(512, 'a');
  const std::string b = std::string(512, 'b');
  const std::string current = "ZUNOR_RELEASE_HOST=updates.zunor.test\nZUNOR_RELEASE_KEY_ID=e35c457c62df80c6\n"
                              "ZUNOR_RELEASE_PUBLIC_KEY_HEX=" + a + "\n";
  const std::string nextId = "568d3855e4658031";
  struct nextCase {
    const char* name;
    // Each of these three fields adds its setting line to the file only when non-empty.
    std::string id;   // ZUNOR_NEXT_RELEASE_KEY_ID, or none when empty
    std::string hex;  // ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX, or none when empty
    std::string shipped;  // ZUNOR_NEXT_RELEASE_KEY_SHIPPED, or none when empty
    std::string error;    // empty: read
    // The expected NextKeyShipped value after a successful read: true only for "yes", and false
    // both without the mark and with "no".
    bool shippedRead;
  };
  const std::string f = "settings file f: ";
  const nextCase cases[] = {
      {"no next key", "", "", "", "", false},
      {"a next key, not shipped", nextId, b, "", "", false},
      {"a next key marked not shipped", nextId, b, "no", "", false},
      {"a next key marked shipped", nextId, b, "yes", "", true},
      {"an id without its modulus", nextId, "", "",
       f + "ZUNOR_NEXT_RELEASE_KEY_ID without ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX: give the next key's id and "
           "modulus together", false},
      {"a modulus without its id", "", b, "",
       f + "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX without ZUNOR_NEXT_RELEASE_KEY_ID: give the next key's id and "
           "modulus together", false},
      {"the current key's id", "e35c457c62df80c6", b, "",
       f + "ZUNOR_NEXT_RELEASE_KEY_ID is ZUNOR_RELEASE_KEY_ID (e35c457c62df80c6): the next key needs an id of its "
           "own", false},
      {"the current key's modulus", nextId, "00" + a, "",
       f + "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is the modulus of ZUNOR_RELEASE_PUBLIC_KEY_HEX: one key under two "
           "ids (e35c457c62df80c6 and 568d3855e4658031)", false},
      {"an id in upper case", "568D3855E4658031", b, "",
       f + "ZUNOR_NEXT_RELEASE_KEY_ID: invalid key id \"568D3855E4658031\": 16 lower-case hexadecimal characters",
       false},
      {"shipped neither yes nor no", nextId, b, "true", f + "ZUNOR_NEXT_RELEASE_KEY_SHIPPED is \"yes\" or \"no\"",
       false},
  };
  // Each case builds the file text as the current three settings plus the next-key lines it asks
  // for, in the order id, modulus, mark.
  for (const nextCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = current;
    if (!c.id.empty()) text += "ZUNOR_NEXT_RELEASE_KEY_ID=" + c.id + "\n";
    if (!c.hex.empty()) text += "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX=" + c.hex + "\n";
    if (!c.shipped.empty()) text += "ZUNOR_NEXT_RELEASE_KEY_SHIPPED=" + c.shipped + "\n";
    auto parsed = parseSettingsFileContents(text, "settings file f");
    ASSERT_EQ(parsed.has_value(), c.error.empty()) << (parsed ? "" : parsed.error().Text);
    // The build's check never sees the shipped mark. In the "true" case it would accept an id and
    // modulus that are both valid, while the parser refuses the file, so that case is not sent to
    // the build.
    if (c.shipped != "true") {
      EXPECT_EQ(testing::runTool({ZUNOR_CMAKE_COMMAND, "-D", "HEX=" + a, "-D", "NEXT_ID=" + c.id, "-D",
                                  "NEXT_HEX=" + c.hex, "-P", script}),
                c.error.empty() ? 0 : 1)
          << "the build's check";
    }
    if (!parsed) {
      EXPECT_EQ(parsed.error().Text, c.error);
      continue;
    }
    // An absent next key reads back as empty strings, matching the empty id and hex of the "no
    // next key" case.
    EXPECT_EQ(parsed->Settings.NextKeyID, c.id);
    EXPECT_EQ(parsed->Settings.NextPublicKeyHex, c.hex);
    EXPECT_EQ(parsed->NextKeyShipped, c.shippedRead);
  }
  // A next key needs a current one, as the build says too.
  auto alone = parseSettingsFileContents("ZUNOR_RELEASE_HOST=updates.zunor.test\nZUNOR_RELEASE_KEY_ID=e35c457c62df80c6\n"
                                         "ZUNOR_RELEASE_PUBLIC_KEY_HEX=\nZUNOR_NEXT_RELEASE_KEY_ID=" + nextId +
                                             "\nZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX=" + b + "\n",
                                         "settings file f");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Text,
            f + "ZUNOR_NEXT_RELEASE_KEY_ID without ZUNOR_RELEASE_PUBLIC_KEY_HEX: a next key needs a current one");
  // HEX is passed empty here, matching the empty current modulus of the file above.
  EXPECT_EQ(testing::runTool({ZUNOR_CMAKE_COMMAND, "-D", "HEX=", "-D", "NEXT_ID=" + nextId, "-D", "NEXT_HEX=" + b,
                              "-P", script}),
            1)
      << "the build's check";
  // The mark goes only with a next key, and the file written reads back.
  auto lone = parseSettingsFileContents(current + "ZUNOR_NEXT_RELEASE_KEY_SHIPPED=yes\n", "settings file f");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().Text, f + "ZUNOR_NEXT_RELEASE_KEY_SHIPPED without a next key (ZUNOR_NEXT_RELEASE_KEY_ID)");
  // The first three fields are the current key's host, id and modulus, and the last two are the
  // next key's id and modulus. The written text then reads back through parseSettingsFileContents
  // with the next key present and not marked shipped.
  const releaseSettings both{"updates.zunor.test", "e35c457c62df80c6", a, nextId, b};
  auto again = parseSettingsFileContents(formatSettingsFile(both), "settings file f");
  ASSERT_TRUE(again) << again.error().Text;
  EXPECT_EQ(again->Settings.NextKeyID, nextId);
  EXPECT_EQ(again->Settings.NextPublicKeyHex, b);
  EXPECT_FALSE(again->NextKeyShipped);
}

}  // namespace
}  // namespace zunor::release
