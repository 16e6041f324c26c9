/*
 * Tests the manifest reader and writer against each other. decodeManifest takes a body as text or
 * as a view and returns either a releaseManifest or an error; a decoding failure carries a fixed
 * prefix in Text and the reader's own detail in a single Cause, while trailing data after a
 * complete value gives one fixed error with no Cause. encodeManifest writes a record as indented
 * JSON with keys in record order. The table cases pin exact error text and byte offsets for keys,
 * numbers, strings and syntax. The prefix test shows the reader never looks past the end of its
 * view, and the round trips show that encoded records decode back to equal records.
 */
#include "manifest_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The records in these tables name only the fields that matter to a case and
// leave the rest at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zunor {

// Failure output shows a record as its JSON form.
void PrintTo(const releaseManifest& manifest, std::ostream* os) {
  *os << encodeManifest(manifest);
}

namespace {

// The int64 bounds decode and round-trip exactly, while the literals one past either bound must be
// refused as out of range rather than clamped or wrapped.
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
// Paired with kMaxInt64 in both orders across Build and Size, so neither field is tied to one
// sign.
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// The reader puts this in place of each invalid UTF-8 byte and each lone surrogate escape, so
// expected values are built by concatenating it.
const std::string kRep = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A manifest as the release host serves it.
const std::string kFullBody = R"({
  "schema": "zunor-macos-update/v1",
  "platform": "macos-arm64",
  "channel": "stable",
  "version": "1.4.0",
  "build": 140,
  "url": "https://updates.zunor.test/Zunor-macOS-Agent-v1.4.0.pkg",
  "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "size": 1048576,
  "key_id": "e35c457c62df80c6",
  "signature": "c2lnbmF0dXJl"
}
)";

// The record kFullBody must decode to; it is also the first round-trip case, so it must stay equal
// to what the body decodes to.
const releaseManifest kFullRecord{
    .Schema = "zunor-macos-update/v1",
    .Platform = "macos-arm64",
    .Channel = "stable",
    .Version = "1.4.0",
    .Build = 140,
    .URL = "https://updates.zunor.test/Zunor-macOS-Agent-v1.4.0.pkg",
    .SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    .Size = 1048576,
    .KeyID = "e35c457c62df80c6",
    .Signature = "c2lnbmF0dXJl",
};

// A decoding failure: the fixed prefix, and the reader's text as the cause.
void expectInvalid(const result<releaseManifest>& got, const std::string& detail) {
  // The streamed encodeManifest(*got) is only evaluated when the assertion fails, that is when got
  // holds a value, so the dereference never touches an error. ASSERT here returns only from this
  // helper, so a calling loop goes on to its next case.
  ASSERT_FALSE(got.has_value()) << "decoded: " << encodeManifest(*got);
  // The top-level text is exactly the prefix followed by the detail, with no other separator.
  EXPECT_EQ(got.error().Text, "invalid update manifest: " + detail);
  // Checked with ASSERT so the Cause dereferences below never run on a null pointer.
  ASSERT_NE(got.error().Cause, nullptr);
  EXPECT_EQ(got.error().Cause->Text, detail);
  // The chain is exactly two deep: the cause holds the detail alone and has no cause of its own.
  EXPECT_EQ(got.error().Cause->Cause, nullptr);
}

// One row of the decode table: when Want is set, decoding must succeed with that record and Detail
// is unused; when it is empty, Detail is the expected failure text.
struct decodeCase {
  std::string Name;
  std::string Body;
  std::optional<releaseManifest> Want;  // the decoded record, or else
  std::string Detail;                   // the reader's text under the prefix
};

// Offsets in the details count bytes from the start of the body. In {"schema":"a","color":1} the
// comma sits at 13, so the unknown key is reported at 14, its opening quote; in {"build":7.0} the
// colon is at 8, so the bad value is at 9.
TEST(DecodeManifest, Cases) {
  // The "cut at the read limit" body is 12 bytes of {"version":" plus 16373 letters, 16385 bytes
  // in all, and it must fail at its own end, offset 16385.
  const std::vector<decodeCase> cases = {
      // The top-level value.
      {"full manifest", kFullBody, kFullRecord, ""},
      {"empty object", "{}", releaseManifest{}, ""},
      {"null leaves the record empty", "null", releaseManifest{}, ""},
      {"white space around the value", " \t\r\n{\"build\":1}\n  \r\n\t",
       releaseManifest{.Build = 1}, ""},
      {"form feed is not white space", "\f{}", {},
       "expected a value, found byte 0x0c at offset 0"},
      {"empty body", "", {}, "unexpected end of input at offset 0"},
      {"array", "[]", {}, "expected an object or null, found an array at offset 0"},
      {"string", "  \"x\"", {}, "expected an object or null, found a string at offset 2"},
      {"number", "7", {}, "expected an object or null, found a number at offset 0"},

      // Keys.
      {"key in capitals", R"({"SCHEMA":"s"})", releaseManifest{.Schema = "s"}, ""},
      {"Kelvin sign and long s, raw and escaped",
       "{\"\xE2\x84\xAA" "EY_ID\":\"k\",\"\xC5\xBF" "ha256\":\"h\","
       "\"\\u017fIZE\":5,\"\\u017F" "chema\":\"s\"}",
       releaseManifest{.Schema = "s", .SHA256 = "h", .Size = 5, .KeyID = "k"}, ""},
      {"capital I with dot does not fold to i", "{\"s\xC4\xB0ze\":1}", {},
       "unknown key \"s\xC4\xB0ze\" at offset 1"},
      {"DEL is not a case variant of underscore", "{\"key\x7Fid\":\"x\"}", {},
       "unknown key \"key\x7Fid\" at offset 1"},
      {"unknown key", R"({"schema":"a","color":1})", {}, R"(unknown key "color" at offset 14)"},
      // A key matches a field's whole name, never a prefix of it.
      {"a field's name with a letter after it", R"({"sizes":1})", {},
       R"(unknown key "sizes" at offset 1)"},
      {"a field's name in capitals with a letter after it", R"({"SCHEMAX":"a"})", {},
       R"(unknown key "SCHEMAX" at offset 1)"},
      {"a field's name with an underscore after it", R"({"build":1,"key_id_":"k"})", {},
       R"(unknown key "key_id_" at offset 11)"},
      {"a field's name cut short", R"({"signatur":"s"})", {},
       R"(unknown key "signatur" at offset 1)"},
      {"invalid UTF-8 in a key matches nothing", "{\"ur\xFFl\":\"x\"}", {},
       "unknown key \"ur" + kRep + "l\" at offset 1"},
      {"unknown key shown escaped", R"({"a\"\n":1})", {}, R"(unknown key "a\"\n" at offset 1)"},
      {"later duplicate wins across case", R"({"schema":"a","SCHEMA":"b"})",
       releaseManifest{.Schema = "b"}, ""},
      {"null member keeps the earlier value", R"({"build":5,"Build":null,"url":null})",
       releaseManifest{.Build = 5}, ""},

      // build and size.
      {"minus zero is zero", R"({"size":7,"size":-0})", releaseManifest{.Size = 0}, ""},
      {"int64 extremes", R"({"build":9223372036854775807,"size":-9223372036854775808})",
       releaseManifest{.Build = kMaxInt64, .Size = kMinInt64}, ""},
      {"fraction", R"({"build":7.0})", {}, "build: number 7.0 is not an integer at offset 9"},
      {"exponent", R"({"size":1e3})", {}, "size: number 1e3 is not an integer at offset 8"},
      {"quoted number", R"({"build":"7"})", {},
       "build: expected an integer, found a string at offset 9"},
      {"one above int64", R"({"build":9223372036854775808})", {},
       "build: number 9223372036854775808 is out of range at offset 9"},
      {"one below int64", R"({"size":-9223372036854775809})", {},
       "size: number -9223372036854775809 is out of range at offset 8"},
      {"2^64 + 1 does not wrap around to 1", R"({"build":18446744073709551617})", {},
       "build: number 18446744073709551617 is out of range at offset 9"},
      {"leading zero", R"({"build":01})", {}, "leading zero in number at offset 9"},
      {"plus sign", R"({"build":+1})", {}, "expected a value, found '+' at offset 9"},
      {"fraction without digits", R"({"build":1.})", {},
       "expected a digit in number, found '}' at offset 11"},
      {"NaN", R"({"build":NaN})", {}, "expected a value, found 'N' at offset 9"},
      {"boolean for an integer", R"({"size":true})", {},
       "size: expected an integer, found a boolean at offset 8"},
      {"array for an integer", R"({"build":[1]})", {},
       "build: expected an integer, found an array at offset 9"},

      // Text fields.
      {"number for a text field", R"({"url":7})", {},
       "url: expected a string, found a number at offset 7"},
      {"boolean for a text field", R"({"signature":false})", {},
       "signature: expected a string, found a boolean at offset 13"},
      {"array for a text field", R"({"channel":["stable"]})", {},
       "channel: expected a string, found an array at offset 11"},
      {"object for a text field", R"({"key_id":{}})", {},
       "key_id: expected a string, found an object at offset 10"},
      {"escapes decoded", R"({"version":"a\n\t\"\\\/\b\f\r\u00e9\ud83d\ude00"})",
       releaseManifest{.Version = "a\n\t\"\\/\b\f\r\xC3\xA9\xF0\x9F\x98\x80"}, ""},
      {"lone high surrogate", R"({"version":"\ud800x"})",
       releaseManifest{.Version = kRep + "x"}, ""},
      {"lone low surrogate", R"({"version":"\udc00"})", releaseManifest{.Version = kRep}, ""},
      {"high surrogate leaves a following non-low escape alone",
       R"({"version":"\ud800\u0041\udbff\ud83d\ude00"})",
       releaseManifest{.Version = kRep + "A" + kRep + "\xF0\x9F\x98\x80"}, ""},
      {"invalid UTF-8, one U+FFFD per byte",
       "{\"version\":\"\xC0\xAF|\xE0\x9F\xBF|\xF0\x8F\xBF\xBF|\xED\xA0\x80|"
       "\xF4\x90\x80\x80|\x80|\xFF|\xE2\x82\"}",
       releaseManifest{.Version = kRep + kRep + "|" + kRep + kRep + kRep + "|" + kRep + kRep +
                                  kRep + kRep + "|" + kRep + kRep + kRep + "|" + kRep + kRep +
                                  kRep + kRep + "|" + kRep + "|" + kRep + "|" + kRep + kRep},
       ""},
      {"well-formed UTF-8 at the edges of each range is kept",
       "{\"url\":\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"}",
       releaseManifest{.URL = "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"
                              "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
       ""},
      {"raw control character", "{\"version\":\"a\tb\"}", {},
       "control character 0x09 in string at offset 13"},
      {"unknown escape", R"({"version":"\x"})", {},
       "expected an escape character, found 'x' at offset 13"},
      {"bad digit in \\u escape", R"({"version":"\u12G4"})", {},
       R"(expected a hexadecimal digit in \u escape, found 'G' at offset 16)"},

      // Syntax.
      {"comment", R"({/*x*/})", {}, "expected a key or '}', found '/' at offset 1"},
      {"trailing comma", R"({"build":1,})", {}, "expected a key, found '}' at offset 11"},
      {"single quotes", R"({'build':1})", {}, R"(expected a key or '}', found "'" at offset 1)"},
      {"missing colon", R"({"build" 1})", {}, "expected ':' after a key, found '1' at offset 9"},
      {"missing comma", R"({"build":1 "size":2})", {},
       R"(expected ',' or '}' after a member, found '"' at offset 11)"},
      {"misspelled literal", R"({"url":nul})", {},
       "expected literal null, found '}' at offset 10"},
      {"cut mid-object", R"({"build":1,)", {}, "unexpected end of input at offset 11"},
      {"cut mid-string", R"({"version":"1.2)", {}, "unexpected end of input at offset 15"},
      {"cut at the read limit", "{\"version\":\"" + std::string(16385 - 12, 'a'), {},
       "unexpected end of input at offset 16385"},
  };
  // ASSERT_TRUE inside this loop returns from the whole test, so the first unexpected failure
  // stops the remaining cases; SCOPED_TRACE names the case that did it.
  for (const decodeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto got = decodeManifest(c.Body);
    if (c.Want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text;
      // Relies on releaseManifest equality comparing every field; PrintTo above shows both sides
      // as JSON when this fails.
      EXPECT_EQ(*got, *c.Want);
    } else {
      expectInvalid(got, c.Detail);
    }
  }
}

// Each body begins with one complete value and then carries more bytes, even bytes that would not
// parse on their own; all must give the same single error rather than a decoding failure.
TEST(DecodeManifest, TrailingData) {
  struct trailingCase {
    std::string Name;
    std::string Body;
  };
  // The NUL case uses the length constructor so the NUL byte stays in the string. A form feed
  // before a value is a syntax error, but after a complete value it counts as trailing data, since
  // it is not skipped as white space.
  const std::vector<trailingCase> cases = {
      {"second object", "{}{}"},
      {"second value after white space", "null\nnull"},
      {"stray letter", "{\"build\":1}x"},
      {"closing bracket", "{}]"},
      {"NUL byte", std::string("{} \0", 4)},
      {"form feed", "{}\f"},
      {"bytes that do not form a value", "{}\n\"unterminated"},
  };
  for (const trailingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto got = decodeManifest(c.Body);
    ASSERT_FALSE(got.has_value());
    // Unlike expectInvalid, there is no "invalid update manifest" prefix here.
    EXPECT_EQ(got.error().Text, "update manifest contains trailing data");
    // Trailing data carries no cause, so a caller can tell it from a decoding failure.
    EXPECT_EQ(got.error().Cause, nullptr);
  }
}

// Every proper prefix of a valid body, taken as a view into the whole body,
// must fail for lack of input exactly at its own end: a reader that looked
// past the view would find valid bytes there and carry on.
TEST(DecodeManifest, NeverReadsPastTheView) {
  // The body packs a surrogate pair, raw multibyte text, spaces around a colon, a key in capitals,
  // a negative number, a zero, a null member and a key starting with a multibyte character, so the
  // prefixes end inside every kind of token.
  const std::string body =
      "{ \"schema\" : \"a\\\"\\u00e9\\ud83d\\ude00\xC3\xA9\", \"BUILD\":-12,"
      "\"size\":0,\"url\":null, \"\xE2\x84\xAA" "ey_id\":\"\xF0\x9F\x98\x80\"}\n";
  // The whole body must decode first, so a prefix failure below can only come from the cut.
  const auto whole = decodeManifest(body);
  ASSERT_TRUE(whole.has_value()) << whole.error().Text;
  // size:0 and url:null are left out of the expected record, so they must yield the same values as
  // the defaults.
  EXPECT_EQ(*whole, (releaseManifest{.Schema = "a\"\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9",
                                     .Build = -12,
                                     .KeyID = "\xF0\x9F\x98\x80"}));

  // One past the last '}', so the trailing newline is never part of a tested prefix and every
  // length from 0 to valueEnd - 1 cuts inside the value.
  const size_t valueEnd = body.rfind('}') + 1;
  for (size_t length = 0; length < valueEnd; ++length) {
    SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
    // The view points into the full body, so bytes past its length are still in memory; length 0
    // must fail at offset 0, as the empty-body case does.
    expectInvalid(decodeManifest(std::string_view(body.data(), length)),
                  "unexpected end of input at offset " + std::to_string(length));
  }
}

TEST(EncodeManifest, WritesTheKeysInRecordOrder) {
  // Version has an explicit length of 12 so the final NUL byte is kept, and SHA256 is empty to
  // show an empty field is still written.
  const releaseManifest manifest{
      .Schema = "zunor-macos-update/v1",
      .Platform = "macos-arm64",
      .Channel = "stable",
      .Version = std::string("\"\\/\x01\x1F\x7F\b\f\n\r\t\0", 12),
      .Build = -5,
      .URL = "https://h/\xC3\xA9",
      .SHA256 = "",
      .Size = kMaxInt64,
      .KeyID = "k",
      .Signature = "s",
  };
  EXPECT_EQ(encodeManifest(manifest),
            "{\n"
            "  \"schema\": \"zunor-macos-update/v1\",\n"
            "  \"platform\": \"macos-arm64\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"version\": \"\\\"\\\\/\\u0001\\u001f\x7F\\b\\f\\n\\r\\t\\u0000\",\n"
            "  \"build\": -5,\n"
            "  \"url\": \"https://h/\xC3\xA9\",\n"
            "  \"sha256\": \"\",\n"
            "  \"size\": 9223372036854775807,\n"
            "  \"key_id\": \"k\",\n"
            "  \"signature\": \"s\"\n"
            "}\n");
}

TEST(EncodeManifest, DecodesBackToTheSameRecord) {
  std::string everyControl;
  // All 32 bytes below 0x20, NUL included, are appended one at a time, since a string literal
  // would end at the NUL.
  for (int c = 0; c < 0x20; ++c) everyControl += static_cast<char>(c);
  struct roundTripCase {
    std::string Name;
    releaseManifest Manifest;
  };
  const std::vector<roundTripCase> cases = {
      {"full manifest", kFullRecord},
      {"empty record", releaseManifest{}},
      {"quotes, backslashes and every control character",
       releaseManifest{.Schema = "\"quoted\"",
                       .Platform = "back\\slash\\",
                       .Channel = everyControl,
                       .Version = "\\u0041 stays text",
                       .URL = "a\x7F/b",
                       .Signature = "\\\""}},
      {"non-ASCII text",
       releaseManifest{.Version = "\xC3\xA9t\xC3\xA9",
                       .SHA256 = "\xF0\x9F\x98\x80",
                       .KeyID = "\xE2\x84\xAA\xC5\xBF",
                       .Signature = "\xE2\x80\xA8\xEF\xBF\xBD"}},
      {"int64 extremes", releaseManifest{.Build = kMinInt64, .Size = kMaxInt64}},
      {"int64 extremes swapped", releaseManifest{.Build = kMaxInt64, .Size = kMinInt64}},
  };
  for (const roundTripCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Only records holding valid UTF-8 are expected to come back equal; the next test covers the
    // case that does not.
    const auto got = decodeManifest(encodeManifest(c.Manifest));
    ASSERT_TRUE(got.has_value()) << got.error().Text;
    EXPECT_EQ(*got, c.Manifest);
  }
}

// The writer passes bytes through; a field holding invalid UTF-8 comes back
// with each such byte replaced, as the reader treats anything from the host.
TEST(EncodeManifest, InvalidUtf8ComesBackReplaced) {
  // The three bytes 0xFF, 0xC0 and 0xAF are invalid, so decoding yields three replacement
  // characters between a and b, one per byte.
  const auto got = decodeManifest(encodeManifest(releaseManifest{.URL = "a\xFF\xC0\xAF" "b"}));
  ASSERT_TRUE(got.has_value()) << got.error().Text;
  // The decoded record differs from the one encoded: the writer passes bytes through unchanged,
  // and only the reader replaces them.
  EXPECT_EQ(*got, releaseManifest{.URL = "a" + kRep + kRep + kRep + "b"});
}

}  // namespace
}  // namespace zunor
