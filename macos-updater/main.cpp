// zunor-macos-updater: run as root by a system launchd job with one word,
// --check-update or --status. Only this file prints errors and picks exit
// statuses; everything below it returns errors as values.
//
// The results of writing lines are dropped on purpose ((void)): the exit
// status says what the command did, and a stream that cannot be written has
// nowhere else to be reported. Each report and failure line of a command
// also goes to the system log under the command's category
// (system_log.hpp); the usage line belongs to no command and goes only to
// standard error.
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "build_record.hpp"
#include "command_line.hpp"
#include "curl_runtime.hpp"
#include "process.hpp"
#include "process_start.hpp"
#include "release_settings.hpp"
#include "stop_signal.hpp"
#include "system_log.hpp"
#include "update.hpp"

namespace {

constexpr int kExitUpdateFailed = 1;
constexpr int kExitUsage = 2;

int usage() {
  (void)std::fputs("Usage: zunor-macos-updater --check-update | --status\n", stderr);
  return kExitUsage;
}

// A report line on standard output, and in the system log.
void report(const zunor::systemLog& log, const std::string& line) {
  (void)std::printf("%s\n", line.c_str());
  log.report(line);
}

// The read-only status report: the installed build, then whether the
// remote-management agent's launchd service is present. It has no failure
// path: whatever the probe finds, the report exits 0.
int status() {
  zunor::systemLog log("status");
  report(log, "Zunor macOS management agent build=" + std::to_string(zunor::currentBuild()));
  (void)std::fflush(stdout);
  auto probe = zunor::runChild("/bin/launchctl", {"print", "system/meshagent"},
                               zunor::childOutput::discard);
  bool running = probe && probe->succeeded();
  report(log, running ? "MeshCentral system agent is running"
                      : "MeshCentral system agent is not running");
  return 0;
}

// The program's HTTPS client. libcurl (and with it OpenSSL's TLS side) is
// set up only here, once the run is known to be root's, holds the lock and
// has its deadline: a refused run loads nothing.
zunor::result<zunor::httpClient> makeClient() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return zunor::fail("cannot initialise the HTTPS client");
  }
  return zunor::httpClient::create();
}

int updateFailed(const zunor::systemLog& log, const zunor::error& e) {
  (void)std::fprintf(stderr, "Zunor macOS update: %s\n", e.Text.c_str());
  log.failure("Zunor macOS update: " + e.Text);
  return kExitUpdateFailed;
}

// The update command. Its failure line is printed only once the run has
// deleted the package and released the lock.
int checkUpdate(const zunor::systemLog& log) {
  auto curl = zunor::checkCurlRuntime(zunor::linkedCurl());
  if (!curl) return updateFailed(log, curl.error());
  auto caught = zunor::catchStopSignals();
  if (!caught) return updateFailed(log, caught.error());
  zunor::updateOptions options;
  options.Settings = zunor::builtInReleaseSettings();
  options.MakeClient = makeClient;
  options.Log = &log;
  auto result = zunor::update(options);
  (void)std::fflush(stdout);
  if (!result) return updateFailed(log, result.error());
  return 0;
}

}  // namespace

// The macOS build's libc++ keeps the code of its strings and vectors in its
// headers, rethrows included, so the analysis of that build counts an
// exception that may leave main; libstdc++ keeps the same paths out of line.
// They carry allocation failures and lengths beyond max_size, which end the
// process where they happen on every platform, as any allocation failure
// does here.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // Before anything opens a file or reads the environment. Only the update
  // command fails when the start state cannot be set up (the null device
  // cannot be opened, a resource limit cannot be raised far enough); the
  // status report has no failure path.
  auto prepared = zunor::prepareProcess();
  auto command = zunor::parseCommandLine(argc, argv);
  if (!command) return usage();
  switch (*command) {
    case zunor::command::status:
      return status();
    case zunor::command::checkUpdate: {
      const zunor::systemLog log("check-update");
      return prepared ? checkUpdate(log) : updateFailed(log, prepared.error());
    }
  }
  return usage();
}
