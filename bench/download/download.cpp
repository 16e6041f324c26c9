// Benchmark of the whole update run, as users wait for it.
//
// It runs the shipped updater (built with the repository's throw-away test
// release key) with --check-update in a sandbox, against nginx on
// 127.0.0.1:443 serving a signed manifest and a 150 MiB package, exactly as
// the black-box tests do: manifest request, verification, the download while
// hashing, the flush, the installer stand-in and the receipt check. Beside it
// runs the two-step pipeline that does the same work by hand,
//
//   curl -s -o FILE URL && openssl dgst -sha256 FILE && sync FILE
//
// (the sync is the flush to stable storage that the updater must do). The two
// alternate in pairs, the order swapping from pair to pair, in one sandbox
// run; the program prints both medians, the median of the per-pair ratios,
// the median CPU time of each (user and system, children included) and the
// peak resident memory of the updater at 1 MiB and at 150 MiB. It also
// prints the wall time of --status next to that of its launchctl probe
// alone, and the load average before and after each part, since the figures
// of a shared machine mean little without it.
//
// The installer is a two-line stand-in that writes the new build to the
// record and prints the installer's success line: the run's own cost of
// starting and waiting for the installer counts, while the black-box tests'
// stand-in, which reads the package and records every call with five more
// processes, would time test scaffolding instead.
//
// The updater deletes its package before it exits and the pipeline leaves
// its file, so the pipeline's deletion is timed apart and printed beside the
// figures (on a file system that discards freed blocks at once, deleting
// 150 MiB is no small part of a run).
//
// Usage:
//   bench-download [pairs] [--compare UPDATER]
//                               (default 9 pairs); --compare runs another
//                               build of the updater in the same rounds and
//                               prints its ratio to this one
//   bench-download --profile  where one run's time goes: perf's CPU profile
//                               and a timeline of its system calls
//
// The program starts itself inside the sandbox (--inside) to drive the runs
// there, so that no sandbox set-up is timed.
//
// Lines to standard error are written with (void): each one either comes just
// before the process exits with a failure status, which says what happened,
// or is a progress note; a stream that cannot be written has nowhere else to
// be reported.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.hpp"
#include "installer_stand_in.hpp"
#include "manifest_json.hpp"
#include "release_host.hpp"
#include "sandbox.hpp"
#include "test_signing.hpp"
#include "update_run.hpp"

namespace {

using zunor::bench::parseWhole;
using zunor::bench::loadAverage;

namespace fs = std::filesystem;
using namespace zunor::testing;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kLargeSize = 150 * kMiB;
constexpr int64_t kSmallSize = 1 * kMiB;
constexpr int kInstalledBuild = 11;
constexpr int kNewBuild = 12;
constexpr int kStatusRuns = 21;
constexpr int kSmallRuns = 3;

constexpr const char* kSelfInside = "/usr/local/bin/bench-download";
constexpr const char* kSmallUrlPath = "/Zunor-macOS-Agent-v1.4.0-1MiB.pkg";
constexpr const char* kLargeManifest = "/bench-manifest-150MiB.json";
constexpr const char* kSmallManifest = "/bench-manifest-1MiB.json";
constexpr const char* kPeerFile = "/tmp/peer.pkg";
constexpr const char* kLaunchctlPath = "/bin/launchctl";
constexpr const char* kComparedPath = "/usr/local/bin/zunor-macos-updater-compared";

[[noreturn]] void die(const std::string& what) {
  (void)std::fprintf(stderr, "bench-download: %s\n", what.c_str());
  std::exit(1);
}


// size pseudo-random bytes (xorshift), the same for the same size.
std::string pseudoRandomPackage(int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}


std::string clockTime() {
  std::time_t now = std::time(nullptr);
  char text[32];
  if (std::strftime(text, sizeof text, "%H:%M:%S UTC", std::gmtime(&now)) == 0) return "?";
  return text;
}

struct timed {
  double Seconds = 0;
  double CpuSeconds = 0;  // user and system, waited-for descendants included
  int64_t MaxRssKiB = 0;
  int Status = -1;
  std::string Output;
  double RemoveSeconds = 0;  // the pipeline's: deleting its file afterwards, not in Seconds
};

// Runs argv with env and standard output captured (standard error is the
// driver's), timing it from the spawn to the reaping.
timed runTimed(const std::vector<std::string>& argv, std::vector<std::string> env) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) die("spawn " + argv[0] + ": " + std::strerror(rc));
  timed t;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) t.Output.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
  t.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto seconds = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6;
  };
  t.CpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  t.MaxRssKiB = usage.ru_maxrss;
  t.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int64_t ownHighWaterKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmHWM:")) continue;
    std::istringstream figure(line.substr(6));
    int64_t kib = 0;
    figure >> kib;
    return kib;
  }
  return 0;
}

void writeText(const std::string& path, const std::string& text) {
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) die("cannot write " + path);
}

// ---- inside the sandbox -------------------------------------------------

const std::vector<std::string> kEnv = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                       "TMPDIR=/tmp"};

void publishManifest(const char* which) {
  const std::string root = releaseHost::kDocumentRoot;
  fs::copy_file(root + which, root + kManifestUrlPath, fs::copy_options::overwrite_existing);
}

timed updaterRun(const std::vector<std::string>& prefix = {}, const char* program = kUpdaterPath) {
  writeText(kBuildRecord, std::to_string(kInstalledBuild) + "\n");
  std::vector<std::string> argv = prefix;
  argv.push_back(program);
  argv.push_back("--check-update");
  timed t = runTimed(argv, kEnv);
  const std::string done = "Zunor macOS agent updated successfully: build=" + std::to_string(kNewBuild) + "\n";
  if (t.Status != 0 || !t.Output.ends_with(done)) {
    die("the update run failed with status " + std::to_string(t.Status) + ": " + t.Output);
  }
  return t;
}

timed pipelineRun(const std::string& hash) {
  const std::string script = std::string("curl -s -o ") + kPeerFile + " " + kPackageUrl +
                             " && openssl dgst -sha256 " + kPeerFile + " && sync " + kPeerFile;
  timed t = runTimed({"/bin/sh", "-c", script}, kEnv);
  if (t.Status != 0 || t.Output.find(hash) == std::string::npos) {
    die("the pipeline failed with status " + std::to_string(t.Status) + ": " + t.Output);
  }
  // The updater deletes its package before it exits; the pipeline leaves its
  // file. Deleting it is timed apart, for a note beside the figures.
  auto started = std::chrono::steady_clock::now();
  fs::remove(kPeerFile);
  t.RemoveSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return t;
}

struct series {
  std::vector<double> Wall, Cpu, Ratios;
  int64_t PeakKiB = 0;
  void add(const timed& t, const timed& peer) {
    Wall.push_back(t.Seconds);
    Cpu.push_back(t.CpuSeconds);
    Ratios.push_back(t.Seconds / peer.Seconds);
    PeakKiB = std::max(PeakKiB, t.MaxRssKiB);
  }
};

// pairs rounds of the updater and the pipeline (and, when compared is set,
// that other build of the updater too), the order changing every round.
int measure(int pairs, const std::string& largeHash, bool compared) {
  std::printf("whole update run, 150 MiB package, loopback TLS (nginx), %d alternating %s\n", pairs,
              compared ? "rounds" : "pairs");
  std::printf("  started %s, %s\n", clockTime().c_str(), loadAverage().c_str());
  publishManifest(kLargeManifest);
  // Warms the page cache and the programs' files.
  (void)updaterRun();
  if (compared) (void)updaterRun({}, kComparedPath);
  (void)pipelineRun(largeHash);

  series ours;
  series other;
  std::vector<double> peer;
  std::vector<double> peerCpu;
  std::vector<double> oursToOther;
  std::vector<double> removal;
  std::vector<double> withRemoval;
  const int kinds = compared ? 3 : 2;
  for (int i = 0; i < pairs; ++i) {
    timed a;
    timed b;
    timed p;
    for (int k = 0; k < kinds; ++k) {
      switch ((i + k) % kinds) {
        case 0: a = updaterRun(); break;
        case 1: p = pipelineRun(largeHash); break;
        default: b = updaterRun({}, kComparedPath); break;
      }
    }
    ours.add(a, p);
    peer.push_back(p.Seconds);
    peerCpu.push_back(p.CpuSeconds);
    removal.push_back(p.RemoveSeconds);
    withRemoval.push_back(a.Seconds / (p.Seconds + p.RemoveSeconds));
    if (compared) {
      other.add(b, p);
      oursToOther.push_back(a.Seconds / b.Seconds);
    }
    (void)std::fprintf(stderr, "bench-download: round %d: updater %.3f s, pipeline %.3f s%s\n", i + 1,
                       a.Seconds, p.Seconds,
                       compared ? (", compared " + std::to_string(b.Seconds) + " s").c_str() : "");
  }
  std::string loadAfter = loadAverage();

  publishManifest(kSmallManifest);
  int64_t peakSmall = 0;
  for (int i = 0; i < kSmallRuns; ++i) peakSmall = std::max(peakSmall, updaterRun().MaxRssKiB);
  const int64_t peakLarge = ours.PeakKiB;

  std::printf("                                                        median wall   median CPU\n");
  std::printf("  zunor-macos-updater --check-update                      %7.3f s    %7.3f s\n",
              median(ours.Wall), median(ours.Cpu));
  std::printf("  curl -s -o FILE URL && openssl dgst -sha256 FILE\n"
              "    && sync FILE                                          %7.3f s    %7.3f s\n",
              median(peer), median(peerCpu));
  std::printf("  median ratio of the pairs (updater / pipeline)          %7.3f      (goal <= 0.90)\n",
              median(ours.Ratios));
  std::printf("  ratio range %.3f .. %.3f\n", *std::min_element(ours.Ratios.begin(), ours.Ratios.end()),
              *std::max_element(ours.Ratios.begin(), ours.Ratios.end()));
  std::printf("  (not in the pipeline's figure: deleting its file afterwards, median %.3f s;\n"
              "   counted, the median ratio would be %.3f)\n",
              median(removal), median(withRemoval));
  if (compared) {
    std::printf("  compared updater build                                  %7.3f s    %7.3f s\n",
                median(other.Wall), median(other.Cpu));
    std::printf("  its median ratio to the pipeline                        %7.3f\n", median(other.Ratios));
    std::printf("  median ratio of this build to the compared one          %7.3f\n", median(oursToOther));
  }
  std::printf("  ended %s, %s\n", clockTime().c_str(), loadAfter.c_str());
  std::printf("peak resident memory of the update run (largest of its runs)\n");
  std::printf("  1 MiB package    %7.2f MiB\n", static_cast<double>(peakSmall) / 1024.0);
  std::printf("  150 MiB package  %7.2f MiB   difference %.2f MiB (goal <= 1 MiB)\n",
              static_cast<double>(peakLarge) / 1024.0,
              static_cast<double>(peakLarge - peakSmall) / 1024.0);
  // A spawned child's figure can include its parent's high-water mark, so
  // the driver's own must stay below the updater's to be out of the figures.
  int64_t driver = ownHighWaterKiB();
  if (driver >= std::min(peakSmall, peakLarge)) {
    std::printf("  (the driver's own peak, %.2f MiB, may be in these figures)\n",
                static_cast<double>(driver) / 1024.0);
  }

  // --status: the whole command, and its launchctl probe alone, alternating.
  std::vector<double> status;
  std::vector<double> probe;
  for (int i = 0; i < kStatusRuns; ++i) {
    timed s = runTimed({kUpdaterPath, "--status"}, kEnv);
    if (s.Status != 0) die("--status failed: " + s.Output);
    status.push_back(s.Seconds);
    probe.push_back(runTimed({kLaunchctlPath, "print", "system/meshagent"}, kEnv).Seconds);
  }
  std::printf("--status, median of %d runs (%s, %s)\n", kStatusRuns, clockTime().c_str(),
              loadAverage().c_str());
  std::printf("  zunor-macos-updater --status      %7.2f ms\n", median(status) * 1e3);
  std::printf("  its launchctl probe alone         %7.2f ms\n", median(probe) * 1e3);
  std::printf("  the status report without it     %7.2f ms\n", (median(status) - median(probe)) * 1e3);
  return 0;
}

// One run under perf record (CPU profile of the updater and its children),
// then one under strace (a timeline of the calls that mark its phases).
int profile() {
  publishManifest(kLargeManifest);
  (void)updaterRun();
  std::printf("profile taken %s, %s\n", clockTime().c_str(), loadAverage().c_str());
  timed p = updaterRun({"/usr/bin/perf", "record", "-q", "-F", "2000", "-g", "-o", "/tmp/perf.data", "--"});
  std::printf("run under perf record: %.3f s wall, %.3f s CPU\n", p.Seconds, p.CpuSeconds);
  (void)std::fflush(stdout);
  for (const char* sort : {"comm,dso", "dso,sym"}) {
    timed r = runTimed({"/bin/sh", "-c",
                        std::string("perf report -q -i /tmp/perf.data --stdio --no-children "
                                    "--percent-limit 0.7 -g none --sort ") +
                            sort + " 2>/dev/null | grep -v '^$' | head -40"},
                       kEnv);
    std::printf("---- perf report --sort %s\n%s", sort, r.Output.c_str());
  }
  // Time including callees, for the entry points that name a phase: the
  // system calls, page faults and the dynamic loader. (The distribution's
  // libcrypto has no symbols for its assembly; its share is the digest and
  // the TLS cipher.)
  timed r = runTimed({"/bin/sh", "-c",
                      "perf report -q -i /tmp/perf.data --stdio --children -g none --sort sym "
                      "2>/dev/null | grep -E '__x64_sys_|asm_exc_page_fault|_dl_start_user|"
                      "_dl_relocate_object' | head -20"},
                     kEnv);
  std::printf("---- perf report --children (entry points)\n%s", r.Output.c_str());
  timed s = updaterRun({"/usr/bin/strace", "-f", "--seccomp-bpf", "-ttt", "-T", "-o", "/tmp/trace.txt", "-e",
                        "trace=execve,connect,openat,close,fsync,wait4,clone,clone3,unlink,exit_group"});
  std::printf("run under strace: %.3f s wall\n", s.Seconds);
  timed t = runTimed({"/bin/sh", "-c",
                      "grep -v -e ENOENT -e '/lib/' -e '/etc/ld' -e '/usr/lib' -e 'proc/self' "
                      "-e '/usr/share' -e 'gconv' -e 'locale' /tmp/trace.txt"},
                     kEnv);
  std::printf("---- system call timeline\n%s", t.Output.c_str());
  // How many calls of each kind the run makes, children included.
  (void)updaterRun({"/usr/bin/strace", "-f", "-c", "-S", "calls", "-o", "/tmp/summary.txt"});
  timed c = runTimed({"/bin/sh", "-c", "head -14 /tmp/summary.txt"}, kEnv);
  std::printf("---- system calls by count (strace -c)\n%s", c.Output.c_str());
  return 0;
}

int inside(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[2], "--profile") == 0) return profile();
  if (argc != 5) die("usage: bench-download --inside PAIRS HASH COMPARED");
  auto pairs = parseWhole<int>(argv[2]);
  if (!pairs) die("bad pair count");
  return measure(*pairs, argv[3], std::strcmp(argv[4], "1") == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--inside") == 0) return inside(argc, argv);
  const std::string usage =
      "usage: bench-download [PAIRS] [--compare UPDATER] | --profile; PAIRS is a whole number from 1 to 99";
  int pairs = 9;
  bool wantProfile = false;
  std::string compared;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--profile") {
      wantProfile = true;
    } else if (arg == "--compare" && i + 1 < argc) {
      compared = argv[++i];
    } else if (auto given = parseWhole<int>(arg); given && *given >= 1 && *given <= 99) {
      pairs = *given;
    } else {
      die(usage + ", not '" + std::string(arg) + "'");
    }
  }
  if (wantProfile && (argc != 2)) die(usage);
  (void)std::fprintf(stderr, "bench-download: preparing the sandbox\n");
  sandbox box;
  box.setTimeLimit(1800);
  prepareUpdater(box);
  releaseHost host(box);
  box.putFile(kInstallerPath,
              "#!/bin/sh\necho " + std::to_string(kNewBuild) + " > " + shellQuote(kBuildRecord) + "\nprintf '%s' " +
                  shellQuote(kInstallerSuccessLine) + "\n",
              0755);
  box.putFile(kLaunchctlPath, "#!/bin/sh\nexit 1\n", 0755);
  box.exposeHostPath(fs::canonical("/proc/self/exe"), kSelfInside);
  if (!compared.empty()) box.exposeHostPath(fs::canonical(compared), kComparedPath);

  std::string large = pseudoRandomPackage(kLargeSize);
  std::string small = pseudoRandomPackage(kSmallSize);
  const std::string largeHash = sha256Hex(large);
  host.putFile(kLargeManifest, zunor::encodeManifest(manifestForPackage(large, kNewBuild, kPackageUrl)));
  host.putFile(kSmallManifest,
               zunor::encodeManifest(manifestForPackage(small, kNewBuild, host.origin() + kSmallUrlPath)));
  host.putFile(kPackageUrlPath, std::move(large));
  host.putFile(kSmallUrlPath, std::move(small));

  std::string script = std::string("exec ") + kSelfInside + " --inside " +
                       (wantProfile ? std::string("--profile") : std::to_string(pairs)) + " " + largeHash +
                       (wantProfile ? "" : compared.empty() ? " 0" : " 1") + "\n";
  (void)std::fprintf(stderr, "bench-download: running in the sandbox\n");
  auto r = box.run(script);
  if (!r) die(r.error().Text);
  (void)std::fputs(r->Stderr.c_str(), stderr);
  (void)std::fputs(r->Stdout.c_str(), stdout);
  return r->Status;
}
