// Benchmark of what the updater does with the manifest body once it has
// arrived: decodeManifest (strict JSON decoding) and verifyManifest (identity
// fields, bounds, URL, then the RSA-3072 signature), on a manifest signed
// with the test release key, as fetchManifest calls them.
//
// Each figure is the median over several batches of the time per call; the
// batches run one after the other on one thread, so a busy machine shows up
// as spread between the lowest and the highest batch, which is printed too.
//
// Usage: bench-manifest [calls per batch]   (default 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "manifest.hpp"
#include "manifest_json.hpp"
#include "test_signing.hpp"

namespace {

using zunor::bench::loadAverage;

constexpr int kBatches = 9;

struct figures {
  double Median = 0;
  double Lowest = 0;
  double Highest = 0;
};

// Microseconds per call of step, over kBatches batches of calls each.
template <class Step>
figures perCall(int calls, Step step) {
  std::vector<double> batches;
  for (int b = 0; b < kBatches; ++b) {
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) step();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
    batches.push_back(took.count() / calls);
  }
  std::sort(batches.begin(), batches.end());
  return {batches[batches.size() / 2], batches.front(), batches.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  if (argc > 1) {
    auto given = zunor::bench::parseWhole<int>(argv[1]);
    if (!given || *given < 1) {
      (void)std::fprintf(stderr, "usage: bench-manifest [calls per batch]; not '%s'\n", argv[1]);
      return 2;
    }
    calls = *given;
  }
  const zunor::releaseKey& key = zunor::testing::testKey();
  const std::string body = zunor::encodeManifest(zunor::testing::validManifest());
  auto decoded = zunor::decodeManifest(body);
  if (!decoded || !zunor::verifyManifest(key, *decoded)) {
    (void)std::fprintf(stderr, "bench-manifest: the test manifest does not decode and verify\n");
    return 1;
  }

  // Every result is checked, so that no call can be optimised away and a
  // failing one stops the figures.
  bool failed = false;
  const zunor::releaseManifest& manifest = *decoded;
  figures decode = perCall(calls, [&] { failed |= !zunor::decodeManifest(body).has_value(); });
  figures verify = perCall(calls, [&] { failed |= !zunor::verifyManifest(key, manifest).has_value(); });
  figures both = perCall(calls, [&] {
    auto m = zunor::decodeManifest(body);
    failed |= !m || !zunor::verifyManifest(key, *m);
  });
  if (failed) {
    (void)std::fprintf(stderr, "bench-manifest: a call failed during the measurement\n");
    return 1;
  }
  std::printf("manifest of %zu bytes, %d batches of %d calls, %s\n", body.size(), kBatches, calls,
              loadAverage().c_str());
  std::printf("                        median     lowest    highest   (microseconds per manifest)\n");
  for (auto [name, f] : {std::pair{"decodeManifest", decode}, std::pair{"verifyManifest", verify},
                         std::pair{"both", both}}) {
    std::printf("  %-18s %9.1f  %9.1f  %9.1f\n", name, f.Median, f.Lowest, f.Highest);
  }
  return 0;
}
