// The installed build record's parser on arbitrary file contents. Whatever
// the file holds, the build is never negative, and a build it did find is
// written in the file and reads back from its own decimal form.
#include <string>

#include "build_record.hpp"
#include "fuzz_support.hpp"

using zunor::fuzz::exactCopy;
using zunor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exactCopy content(data, size);
  int64_t build = zunor::parseBuildRecord(content.view());
  require(build >= 0, "a negative build");
  require(zunor::parseBuildRecord(content.view()) == build, "two parses of the same bytes differ");
  if (build == 0) return 0;

  std::string decimal = std::to_string(build);
  require(content.view().find(decimal) != std::string_view::npos,
          "the build's digits do not occur in the record");
  require(zunor::parseBuildRecord(decimal) == build, "the build's decimal form parses differently");
  require(zunor::parseBuildRecord("+" + decimal) == build, "the build with a plus sign parses differently");
  require(zunor::parseBuildRecord("\xC2\xA0 " + decimal + "\r\n") == build,
          "the build surrounded by white space parses differently");
  require(zunor::parseBuildRecord("-" + decimal) == 0, "the negated build is not 0");
  require(zunor::parseBuildRecord(decimal + "0 1") == 0, "two numbers are not 0");
  return 0;
}
