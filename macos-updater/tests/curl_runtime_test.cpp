/*
 * Tests checkCurlRuntime, which takes a description of the libcurl in use and either accepts it or
 * returns an error whose text gives the version and the reason. The first test builds these
 * descriptions by hand so that each refusal is tried alone. The second runs the check on
 * linkedCurl(), so the build cannot link a libcurl the program would refuse at start.
 */
#include "curl_runtime.hpp"

#include <gtest/gtest.h>

namespace zunor {
namespace {

TEST(CheckCurlRuntime, RefusesWhatTheClientCannotRunWith) {
  struct testCase {
    const char* name;
    curlRuntime curl;
    const char* want;  // empty: accepted
  };
  // Fields in order: packed version number, its text, TLS backend text, https support, zlib
  // support. The number packs major, minor and patch one byte each, so 0x075500 is 7.85.0, and
  // 0x075400, one minor release lower, is refused. Merely naming OpenSSL is not enough, as the row
  // with it in parentheses shows; an empty TLS text is printed as none.
  const testCase cases[] = {
      {"the oldest accepted release", {0x075500, "7.85.0", "OpenSSL/3.0.2", true, true}, ""},
      {"a later release with OpenSSL", {0x080b00, "8.11.0", "OpenSSL/3.3.1", true, true}, ""},
      {"one release too old",
       {0x075400, "7.84.0", "OpenSSL/3.0.2", true, true},
       "the libcurl this program runs with (7.84.0) is older than 7.85.0, the oldest the "
       "updater works with"},
      {"without https",
       {0x075801, "7.88.1", "OpenSSL/3.0.11", false, true},
       "the libcurl this program runs with (7.88.1) cannot fetch https URLs"},
      {"the system's own TLS",
       {0x075801, "7.88.1", "SecureTransport", true, true},
       "the libcurl this program runs with (7.88.1) does not use OpenSSL for TLS (its TLS: "
       "SecureTransport); the updater's server-certificate check needs OpenSSL"},
      {"OpenSSL built in but not in use",
       {0x075801, "7.88.1", "SecureTransport (OpenSSL/3.0.11)", true, true},
       "the libcurl this program runs with (7.88.1) does not use OpenSSL for TLS (its TLS: "
       "SecureTransport (OpenSSL/3.0.11)); the updater's server-certificate check needs OpenSSL"},
      {"LibreSSL",
       {0x075801, "7.88.1", "LibreSSL/3.3.6", true, true},
       "the libcurl this program runs with (7.88.1) does not use OpenSSL for TLS (its TLS: "
       "LibreSSL/3.3.6); the updater's server-certificate check needs OpenSSL"},
      {"without zlib",
       {0x075801, "7.88.1", "OpenSSL/3.0.11", true, false},
       "the libcurl this program runs with (7.88.1) was built without zlib and cannot decode "
       "gzip and deflate, the encodings the updater offers"},
      {"no TLS at all",
       {0x075801, "7.88.1", "", true, true},
       "the libcurl this program runs with (7.88.1) does not use OpenSSL for TLS (its TLS: "
       "none); the updater's server-certificate check needs OpenSSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = checkCurlRuntime(c.curl);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().Text;
    } else {
      // ASSERT rather than EXPECT: reading error() of an accepted result is invalid, so the test
      // stops here instead.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().Text, c.want);
    }
  }
}

// The library the tests link is the one the Linux build ships with; the
// program must start with it.
TEST(CheckCurlRuntime, AcceptsTheLinkedLibrary) {
  curlRuntime linked = linkedCurl();
  // Each requirement is checked on its own as well as through checkCurlRuntime, so a failure names
  // the field at fault.
  EXPECT_GE(linked.VersionNum, kOldestCurl);
  EXPECT_TRUE(linked.Https);
  EXPECT_TRUE(linked.SslVersion.starts_with("OpenSSL/")) << linked.SslVersion;
  EXPECT_TRUE(linked.Zlib);
  auto checked = checkCurlRuntime(linked);
  EXPECT_TRUE(checked.has_value()) << checked.error().Text;
}

}  // namespace
}  // namespace zunor
