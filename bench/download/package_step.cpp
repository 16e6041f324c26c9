// Benchmark of the package download on loopback TLS.
//
// It compares the updater's one pass (fetchVerifiedPackage: download, hash
// and write together, then flush to stable storage) with the obvious two-step
// pipelines, curl into a file and then `openssl dgst -sha256` or `sha256sum`
// over it, on a 150 MiB package, and prints the median wall times and their
// ratios. It then prints the peak resident memory of the updater path at
// 1 MiB and at 150 MiB: streaming means the two are the same.
//
// Every measured command is a child process of its own, started the same way,
// so process start-up and the TLS handshake count on both sides. The TLS
// server runs in another process, so that neither its memory nor its copy of
// the package shows up in the figures. The updater's children report their
// own high-water mark of resident memory (VmHWM), which, unlike the
// rusage figure, cannot include memory inherited from this driver.
//
// Usage: bench-download-package-step [runs]   (default 5 runs of each command)
//
// Lines to standard error are written with (void): each one either comes
// just before the process exits with a failure status, which says what
// happened, or is a progress note; a stream that cannot be written has
// nowhere else to be reported.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench_util.hpp"
#include "fetch_package.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace {

using zunor::bench::parseWhole;

using zunor::testing::tlsConnection;
using zunor::testing::tlsTestServer;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kLargeSize = 150 * kMiB;
constexpr int64_t kSmallSize = 1 * kMiB;
const std::string kHost = ZUNOR_TEST_RELEASE_HOST;

// The benchmark's scratch directory, removed on every way out of the driver.
std::string scratch;

[[noreturn]] void die(const std::string& what) {
  (void)std::fprintf(stderr, "bench-download-package-step: %s\n", what.c_str());
  if (!scratch.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  std::exit(1);
}


// Writes size pseudo-random bytes to path, 1 MiB at a time, and returns
// their SHA-256 in lower-case hex.
std::string writePackage(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int64_t done = 0; done < size; done += kMiB) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(kMiB, size - done));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx.get(), block.data(), n);
  }
  if (!out.flush()) die("cannot write " + path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The server process: serves the files of dir by request path, reading each
// in 256 KiB pieces, and reports its port and CA file on the pipe. It serves
// until the driver closes its standard input.
void serveFiles(const std::string& dir, int reportFd) {
  tlsTestServer server([&](tlsConnection& conn, const std::string& request) {
    size_t start = request.find(' ') + 1;
    std::string path = dir + request.substr(start, request.find(' ', start) - start);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      conn.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    auto size = std::filesystem::file_size(path);
    if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) return;
    std::string buffer(256 << 10, '\0');
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      if (!conn.write(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())))) return;
    }
  });
  std::string report = std::to_string(server.port()) + "\n" + zunor::testing::testCAFile() + "\n";
  // A short report makes the driver give up, which closes our input.
  (void)!::write(reportFd, report.data(), report.size());
  ::close(reportFd);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

[[noreturn]] void serve(const std::string& dir, int reportFd) {
  scratch.clear();  // the driver's to remove, not ours
  serveFiles(dir, reportFd);
  // A normal exit, so that the test CA's directory goes with its owner.
  std::exit(0);
}

struct runResult {
  double Seconds = 0;
  std::string Output;
  double CpuSeconds = 0;  // user and system time, waited-for descendants included
  int64_t MaxRssKiB = 0;  // from wait4
};

// Runs argv with TMPDIR=tmpdir and standard output captured; fails the
// benchmark when the command fails.
runResult run(const std::vector<std::string>& argv, const std::string& tmpdir) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = {"TMPDIR=" + tmpdir, "PATH=/usr/local/bin:/usr/bin:/bin"};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  auto started = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  runResult r;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) r.Output.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.MaxRssKiB = usage.ru_maxrss;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  r.CpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv.back() + " failed");
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The figure of a VmHWM line of /proc/self/status after its "VmHWM:": the
// kernel pads it with a tab and spaces on the left and gives it in kB.
std::optional<long long> parseHighWaterMark(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  if (!text.ends_with(" kB")) return std::nullopt;
  text.remove_suffix(3);
  return parseWhole<long long>(text);
}

// The child that measures the updater path: fetchVerifiedPackage, as the
// update command calls it, then its own memory high-water mark, in KiB (0
// when the kernel does not report one).
int fetchChild(char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  auto client = zunor::httpClient::createForTest({argv[5], argv[6]});
  if (!client) {
    (void)std::fprintf(stderr, "%s\n", client.error().Text.c_str());
    return 1;
  }
  zunor::releaseManifest manifest;
  manifest.URL = argv[2];
  auto size = parseWhole<int64_t>(argv[3]);
  if (!size) {
    (void)std::fprintf(stderr,
                       "bench-download-package-step: the package size '%s' is not a whole number\n",
                       argv[3]);
    return 1;
  }
  manifest.Size = *size;
  manifest.SHA256 = argv[4];
  auto path = zunor::fetchVerifiedPackage(zunor::runDeadline::after(std::chrono::minutes(12)), *client, manifest);
  if (!path) {
    (void)std::fprintf(stderr, "%s\n", path.error().Text.c_str());
    return 1;
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  long long hwm = 0;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmHWM:")) continue;
    auto figure = parseHighWaterMark(std::string_view(line).substr(6));
    if (!figure) {
      (void)std::fprintf(stderr,
                         "bench-download-package-step: cannot read the line '%s' of /proc/self/status\n",
                         line.c_str());
      return 1;
    }
    hwm = *figure;
  }
  std::printf("%s\n%lld\n", path->c_str(), hwm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--fetch") == 0) {
    return fetchChild(argv);
  }
  int runs = 5;
  if (argc > 1) {
    auto given = parseWhole<int>(argv[1]);
    if (!given || *given < 1)
      die(std::string("usage: bench-download-package-step [runs]; runs must be a whole number "
                      "of at least 1, not '") +
          argv[1] + "'");
    runs = *given;
  }
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) die("cannot ignore SIGPIPE");

  char dirTemplate[] = "/tmp/zunor-bench-download-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) die("mkdtemp");
  const std::string dir = dirTemplate;
  scratch = dir;
  const std::string serveDir = dir + "/serve";
  const std::string tmpdir = dir + "/tmp";
  std::filesystem::create_directories(serveDir);
  std::filesystem::create_directories(tmpdir);
  (void)std::fprintf(stderr, "bench-download-package-step: writing the packages in %s\n", dir.c_str());
  const std::string largeHash = writePackage(serveDir + "/Zunor-macOS-Agent-v150.pkg", kLargeSize);
  const std::string smallHash = writePackage(serveDir + "/Zunor-macOS-Agent-v1.pkg", kSmallSize);

  // The server process; it lives as long as the write end of its stdin.
  int report[2];
  int keepAlive[2];
  if (::pipe(report) != 0 || ::pipe(keepAlive) != 0) die("pipe");
  pid_t server = ::fork();
  if (server == 0) {
    ::dup2(keepAlive[0], 0);
    ::close(keepAlive[1]);
    ::close(report[0]);
    serve(serveDir, report[1]);
  }
  ::close(report[1]);
  ::close(keepAlive[0]);
  std::string reply;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  size_t split = reply.find('\n');
  if (split == std::string::npos) die("the server did not start");
  const std::string port = reply.substr(0, split);
  const std::string caFile = reply.substr(split + 1, reply.find('\n', split + 1) - split - 1);
  const std::string connectTo = kHost + ":443:127.0.0.1:" + port;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  auto url = [&](int64_t size) {
    return "https://" + kHost + (size == kLargeSize ? "/Zunor-macOS-Agent-v150.pkg" : "/Zunor-macOS-Agent-v1.pkg");
  };
  // One run of the updater path; returns the time and the child's VmHWM.
  auto updater = [&](int64_t size, const std::string& hash) {
    runResult r = run({self, "--fetch", url(size), std::to_string(size), hash, caFile, connectTo}, tmpdir);
    std::size_t split = r.Output.find('\n');
    if (split == std::string::npos) die("the fetch child printed no package path");
    std::string path = r.Output.substr(0, split);
    std::string figure = r.Output.substr(split + 1, r.Output.find('\n', split + 1) - split - 1);
    auto hwm = parseWhole<int64_t>(figure);
    if (!hwm) die("the fetch child printed '" + figure + "', not its memory high-water mark");
    if (std::filesystem::file_size(path) != static_cast<uintmax_t>(size)) die("short package");
    std::filesystem::remove(path);
    return std::tuple<double, double, int64_t>{r.Seconds, r.CpuSeconds, *hwm ? *hwm : r.MaxRssKiB};
  };
  const std::string file = tmpdir + "/peer.pkg";
  const std::string curl = "curl -s --cacert '" + caFile + "' --connect-to '" + connectTo + "' -o '" + file +
                           "' '" + url(kLargeSize) + "'";
  auto peer = [&](const std::string& hasher) {
    runResult r = run({"/bin/sh", "-c", curl + " && " + hasher + " '" + file + "'"}, tmpdir);
    if (r.Output.find(largeHash) == std::string::npos) die(hasher + " printed another digest");
    std::filesystem::remove(file);
    return std::pair<double, double>{r.Seconds, r.CpuSeconds};
  };

  std::vector<double> ours;
  std::vector<double> withOpenssl;
  std::vector<double> withSha256sum;
  std::vector<double> oursCpu;
  std::vector<double> withOpensslCpu;
  std::vector<double> withSha256sumCpu;
  std::vector<int64_t> largeMemory;
  std::vector<int64_t> smallMemory;
  updater(kLargeSize, largeHash);  // warms the page cache of the served file
  for (int i = 0; i < runs; ++i) {
    // The order rotates, so that no command always follows the same one.
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0: {
          auto [seconds, cpu, memory] = updater(kLargeSize, largeHash);
          ours.push_back(seconds);
          oursCpu.push_back(cpu);
          largeMemory.push_back(memory);
          break;
        }
        case 1: {
          auto [seconds, cpu] = peer("openssl dgst -sha256");
          withOpenssl.push_back(seconds);
          withOpensslCpu.push_back(cpu);
          break;
        }
        case 2: {
          auto [seconds, cpu] = peer("sha256sum");
          withSha256sum.push_back(seconds);
          withSha256sumCpu.push_back(cpu);
          break;
        }
        default:
          // (i + k) % 3 is 0, 1 or 2; a fourth command needs its own case.
          die("no command for turn " + std::to_string((i + k) % 3));
      }
    }
    smallMemory.push_back(std::get<2>(updater(kSmallSize, smallHash)));
  }
  ::close(keepAlive[1]);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);

  double mOurs = median(ours);
  double mOpenssl = median(withOpenssl);
  double mSha = median(withSha256sum);
  int64_t peakLarge = *std::max_element(largeMemory.begin(), largeMemory.end());
  int64_t peakSmall = *std::max_element(smallMemory.begin(), smallMemory.end());
  double cOurs = median(oursCpu);
  double cOpenssl = median(withOpensslCpu);
  double cSha = median(withSha256sumCpu);
  std::printf("package download on loopback TLS, 150 MiB package, median of %d runs each\n", runs);
  std::printf("                                                      wall            client CPU\n");
  std::printf("  fetchVerifiedPackage (one pass, with flush)        %7.3f s         %7.3f s\n", mOurs, cOurs);
  std::printf("  curl -s -o FILE URL && openssl dgst -sha256 FILE   %7.3f s  %5.2f  %7.3f s  %5.2f\n",
              mOpenssl, mOurs / mOpenssl, cOpenssl, cOurs / cOpenssl);
  std::printf("  curl -s -o FILE URL && sha256sum FILE              %7.3f s  %5.2f  %7.3f s  %5.2f\n", mSha,
              mOurs / mSha, cSha, cOurs / cSha);
  std::printf("  (ratios: the updater's median over the pipeline's; goal for the wall-time ratio\n"
              "   to the openssl pipeline: at most 0.90)\n");
  std::printf("peak resident memory of the updater path (largest of %d runs)\n", runs);
  std::printf("  1 MiB package    %7.2f MiB\n", static_cast<double>(peakSmall) / 1024.0);
  std::printf("  150 MiB package  %7.2f MiB   difference %.2f MiB (goal <= 1 MiB)\n",
              static_cast<double>(peakLarge) / 1024.0, static_cast<double>(peakLarge - peakSmall) / 1024.0);
  return 0;
}
