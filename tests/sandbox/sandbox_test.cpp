// The sandbox itself: what a script sees inside, what comes back out, and
// that nothing of a run is left on the machine afterwards.
#include "sandbox.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace zunor::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so
// processesRunning treats a process that exits mid-scan as not matching.
std::string readHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A command name no other process on the machine has.
std::string uniqueCommand() {
  // Two draws from the random device are concatenated, so a collision with another process's
  // command line is very unlikely.
  std::random_device random;
  return "zunor-sandbox-leftover-" + std::to_string(random()) + std::to_string(random());
}

// How many processes on the machine run a command line containing token.
int processesRunning(const std::string& token) {
  int found = 0;
  // Entries of /proc that are not processes have no cmdline file and read as empty. The arguments
  // in cmdline are NUL-separated, but find still matches the token inside one argument.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (readHostFile(entry.path() / "cmdline").find(token) != std::string::npos) {
      ++found;
    }
  }
  return found;
}

// A failed run is recorded as a non-fatal failure, and a default runResult (Status -1, empty
// streams) comes back, so the caller's own checks also fail instead of dereferencing an error.
runResult mustRun(sandbox& box, std::string_view script, runAs user = runAs::root) {
  auto r = box.run(script, user);
  EXPECT_TRUE(r) << r.error().Text;
  return r ? *r : runResult{};
}

TEST(SandboxTest, ReturnsTheScriptsStreamsAndStatusSeparatelyAndExactly) {
  struct testCase {
    std::string name;
    std::string script;
    int status;
    std::string out;
    std::string err;
  };
  // The signal case expects 137, that is 128 + 9 for kill -9, and "after" never prints. The large
  // case checks that 300000 bytes come back whole.
  const testCase cases[] = {
      {"nothing", "true", 0, "", ""},
      {"both streams, no final newline",
       "printf 'out 1\\n'; printf 'err 1\\n' >&2; printf 'out 2'; printf 'err 2' >&2", 0,
       "out 1\nout 2", "err 1\nerr 2"},
      {"exit status", "echo bye; exit 3", 3, "bye\n", ""},
      {"highest exit status", "exit 255", 255, "", ""},
      {"killed by a signal", "echo before >&2; kill -9 $$; echo after", 137, "",
       "before\n"},
      {"standard input is the null device", "cat; readlink /proc/self/fd/0", 0,
       "/dev/null\n", ""},
      {"large output", "head -c 300000 /dev/zero | tr '\\0' x", 0,
       std::string(300000, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sandbox, so no placed file or tmp content carries over between cases.
    sandbox box;
    runResult r = mustRun(box, c.script);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_EQ(r.Stderr, c.err);
  }
}

TEST(SandboxTest, PlacedFilesAppearAtTheirPathsWithTheirModesAndNeverOnTheHost) {
  // The host's /etc/hosts is saved before the run, so the final check can prove the placed copy
  // never reached it.
  const std::string hostHosts = readHostFile("/etc/hosts");
  sandbox box;
  box.putFile("/Library/Application Support/Zunor/agent-build", " 42\n", 0600);
  box.putFile("/bin/launchctl", "#!/bin/sh\necho stand-in \"$@\"\n", 0755);
  box.putFile("/etc/hosts", "127.0.0.1 updates.zunor.test\n");
  box.putFile("/etc/hosts", "127.0.0.1 replaced.zunor.test\n");  // the later one wins
  runResult r = mustRun(box,
                        "cat '/Library/Application Support/Zunor/agent-build'\n"
                        "stat -c '%a %u %g' '/Library/Application Support/Zunor/agent-build'\n"
                        "stat -c '%a' '/Library/Application Support/Zunor'\n"
                        "/bin/launchctl print system/meshagent\n"
                        "stat -c '%a' /bin/launchctl\n"
                        "cat /etc/hosts\n");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Stdout,
            " 42\n600 0 0\n755\nstand-in print system/meshagent\n755\n"
            "127.0.0.1 replaced.zunor.test\n");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_FALSE(fs::exists("/Library/Application Support/Zunor"));
  EXPECT_FALSE(fs::exists("/bin/launchctl"));
  EXPECT_EQ(readHostFile("/etc/hosts"), hostHosts);
}

TEST(SandboxTest, RemovedPathsAreGoneInsideOnlyAndPlacingAgainRestoresThem) {
  // Guards the premise: if the host lacked /etc/os-release, the removal check inside would pass
  // vacuously.
  ASSERT_TRUE(fs::exists("/etc/os-release"));
  sandbox box;
  box.removePath("/etc/os-release");
  box.removePath("/etc/default");
  // /etc/passwd is the control that shows unrelated paths of the real root stay visible.
  // /etc/default shows that a whole directory tree can be removed.
  runResult r = mustRun(box,
                        "test -e /etc/os-release && echo os-release\n"
                        "test -e /etc/default && echo doc\n"
                        "test -e /etc/passwd && echo passwd\n");
  EXPECT_EQ(r.Stdout, "passwd\n");
  EXPECT_TRUE(fs::exists("/etc/os-release"));
  EXPECT_TRUE(fs::exists("/etc/default"));

  // Placing the removed path again cancels the earlier removePath, so the same box now shows the
  // placed content.
  box.putFile("/etc/os-release", "placed\n");
  r = mustRun(box, "cat /etc/os-release");
  EXPECT_EQ(r.Stdout, "placed\n");
}

TEST(SandboxTest, WhatTheScriptChangesStaysInsideAndCollectedFilesComeBack) {
  const std::string probe = "/etc/zunor-sandbox-probe";
  ASSERT_FALSE(fs::exists(probe));
  sandbox box;
  box.putFile("/var/lib/zunor/kept", "before\n");
  box.collect(probe);
  box.collect("/var/lib/zunor/kept");
  box.collect("/var/lib/zunor/never-written");
  box.collect("/var/lib/zunor");  // a directory is not a file
  box.collect("/tmp/by-nobody");
  // umask 077 makes the newly created probe 0600. The appended kept file keeps its placed 0644,
  // because appending does not change an existing mode. The nobody step makes a file owned by
  // 65534:65534.
  runResult r = mustRun(box,
                        "umask 077\n"
                        "printf 'probe\\n' > " + probe + "\n"
                        "echo after >> /var/lib/zunor/kept\n"
                        "rm /etc/os-release\n" +
                            asNobody("sh -c 'echo n > /tmp/by-nobody'") + "\n");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Stderr, "");
  EXPECT_FALSE(fs::exists(probe));
  EXPECT_TRUE(fs::exists("/etc/os-release"));

  ASSERT_NE(r.file(probe), nullptr);
  EXPECT_EQ(r.file(probe)->Content, "probe\n");
  EXPECT_EQ(r.file(probe)->Mode, 0600u);
  ASSERT_NE(r.file("/var/lib/zunor/kept"), nullptr);
  EXPECT_EQ(r.file("/var/lib/zunor/kept")->Content, "before\nafter\n");
  EXPECT_EQ(r.file("/var/lib/zunor/kept")->Mode, 0644u);
  // A collected path that was never created, or that is a directory, has no entry, so file()
  // returns null.
  EXPECT_EQ(r.file("/var/lib/zunor/never-written"), nullptr);
  EXPECT_EQ(r.file("/var/lib/zunor"), nullptr);
  ASSERT_NE(r.file("/tmp/by-nobody"), nullptr);
  EXPECT_EQ(r.file("/tmp/by-nobody")->Uid, kNobodyUid);
  EXPECT_EQ(r.file("/tmp/by-nobody")->Gid, kNobodyGid);
}

TEST(SandboxTest, RunsTheScriptOrOneStepAsTheUnprivilegedUser) {
  sandbox box;
  // As nobody, all three ids are 65534, HOME is /nonexistent, and writing under /etc fails with
  // "denied".
  runResult r = mustRun(box, "id -u; id -g; id -G; echo \"$HOME\"; touch /etc/x 2>/dev/null || echo denied",
                        runAs::nobody);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Stdout, "65534\n65534\n65534\n/nonexistent\ndenied\n");

  // asNobody changes the user only for its own command: the ids go 0, 65534, 0. The wrapped
  // command's exit status 4 comes through to $?.
  r = mustRun(box, "id -u; " + asNobody("id -u") + "; id -u; " +
                       asNobody("sh -c 'exit 4'") + "; echo $?");
  EXPECT_EQ(r.Stdout, "0\n65534\n0\n4\n");
  EXPECT_EQ(r.Stderr, "");
}

TEST(SandboxTest, OnlyLoopbackIsUpAndNothingElseIsReachable) {
  sandbox box;
  runResult r = mustRun(box,
                        "ip -o link show | cut -d: -f2 | tr -d ' '\n"
                        "ip -o -4 addr show dev lo | awk '{print $4}'\n"
                        "ip link show lo | grep -c ',UP'\n"
                        "ip -4 route get 192.0.2.1 >/dev/null 2>&1 || echo no route\n");
  EXPECT_EQ(r.Stdout, "lo\n127.0.0.1/8\n1\nno route\n");
}

TEST(SandboxTest, TheEnvironmentIsTheSandboxesNotTheTestProcesses) {
  // The host variables are set before the box exists, to prove run() builds the script's
  // environment from scratch. The proxy variable would otherwise send traffic elsewhere.
  ASSERT_EQ(::setenv("ZUNOR_SANDBOX_HOST_ONLY", "leaked", 1), 0);
  ASSERT_EQ(::setenv("https_proxy", "http://192.0.2.1:3128", 1), 0);
  sandbox box;
  box.setEnv("ZUNOR_SANDBOX_GIVEN", "a b 'c'");
  runResult r = mustRun(box, "env | sort");
  ::unsetenv("ZUNOR_SANDBOX_HOST_ONLY");
  ::unsetenv("https_proxy");
  // PWD appears because the shell starts in /. The given value with spaces and quotes arrives
  // verbatim.
  EXPECT_EQ(r.Stdout,
            "HOME=/root\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "PWD=/\n"
            "TMPDIR=/tmp\n"
            "ZUNOR_SANDBOX_GIVEN=a b 'c'\n");
}

TEST(SandboxTest, EachRunStartsWithAFreshTmpThatTheTestCanReadAfterwards) {
  sandbox box;
  runResult r = mustRun(box,
                        "stat -c '%a' /tmp; ls -A /tmp | wc -l; echo one > /tmp/first;"
                        "echo x > /etc/changed-in-first-run");
  // A fresh /tmp has mode 1777 and no entries. After the run, tmpDir() on the host still holds the
  // file the script wrote there.
  EXPECT_EQ(r.Stdout, "1777\n0\n");
  EXPECT_EQ(readHostFile(box.tmpDir() / "first"), "one\n");

  // The second run gets a new /tmp and a new overlay: ls -A prints nothing and the /etc change is
  // gone. tmpDir() now names the new directory, so "first" is absent there.
  r = mustRun(box, "ls -A /tmp; test -e /etc/changed-in-first-run || echo fresh root");
  EXPECT_EQ(r.Stdout, "fresh root\n");
  EXPECT_FALSE(fs::exists(box.tmpDir() / "first"));
}

// Processes the script leaves running are killed when it ends: the run
// returns although one of them still holds its output streams, and none of
// them is left on the machine.
TEST(SandboxTest, ProcessesLeftBehindByTheScriptAreKilled) {
  const std::string token = uniqueCommand();
  sandbox box;
  box.putFile("/usr/local/bin/" + token, "#!/bin/sh\nsleep 100000\n", 0755);
  // Three leftovers escape in different ways: a plain background job, one moved to a new session
  // with its streams detached, and one orphaned by a subshell. The loop waits until pgrep sees all
  // three, so the kill does not race their start.
  runResult r = mustRun(box,
                        token + " &\n"
                        "setsid " + token + " </dev/null >/dev/null 2>&1 &\n"
                        "(" + token + " &) \n"
                        "until [ \"$(pgrep -c -f " + token + ")\" = 3 ]; do sleep 0.05; done\n"
                        "echo started\n");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Stdout, "started\n");

  // Counted in the host's /proc, so a process that escaped the namespace would show up here.
  EXPECT_EQ(processesRunning(token), 0);
}

TEST(SandboxTest, ExposedHostPathsAreVisibleReadOnly) {
  // The directory is made under the host's /tmp, which the overlay does not show, so only
  // exposeHostPath can make it visible.
  char pattern[] = "/tmp/zunor-sandbox-exposed-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "data") << "from the host\n";
  sandbox box;
  // With no inside path, the host path itself is returned. The second call puts the file at a
  // chosen path containing a space.
  EXPECT_EQ(box.exposeHostPath(dir), dir.string());
  EXPECT_EQ(box.exposeHostPath(dir / "data", "/opt/zunor exposed/data"),
            "/opt/zunor exposed/data");
  const std::string inside = shellQuote((dir / "data").string());
  runResult r = mustRun(box, "cat " + inside + "; echo x > " + inside +
                                 " 2>/dev/null || echo read-only\n" +
                                 asNobody("cat '/opt/zunor exposed/data'") +
                                 "\necho x > '/opt/zunor exposed/data' 2>/dev/null || echo read-only");
  // The host file is read before the directory is removed, so cleanup happens even if the checks
  // below fail.
  std::string after = readHostFile(dir / "data");
  fs::remove_all(dir);
  EXPECT_EQ(r.Stdout, "from the host\nread-only\nfrom the host\nread-only\n");
  EXPECT_EQ(after, "from the host\n");
}

TEST(SandboxTest, SetupAndTeardownRunAsRootAroundTheScript) {
  sandbox box;
  box.addSetup("echo set-up > /etc/zunor-step\nid -u >> /etc/zunor-step");
  box.addTeardown("echo torn-down >> /tmp/seen");
  box.collect("/tmp/seen");
  // The setup step writes 0 from id -u, although the script runs as nobody. The nobody script can
  // still write to /tmp for the teardown.
  runResult r = mustRun(box, "cat /etc/zunor-step; cp /etc/zunor-step /tmp/seen", runAs::nobody);
  EXPECT_EQ(r.Stdout, "set-up\n0\n");
  EXPECT_EQ(r.Stderr, "");
  ASSERT_NE(r.file("/tmp/seen"), nullptr);
  // The order set-up, 0, torn-down shows that teardown ran after the script and before collection.
  EXPECT_EQ(r.file("/tmp/seen")->Content, "set-up\n0\ntorn-down\n");
}

TEST(SandboxTest, AFailingSetupStepIsAnErrorThatQuotesItsOutput) {
  sandbox box;
  box.addSetup("echo the setup step broke >&2\nexit 7");
  // The script never runs; the error text carries the setup step's standard error.
  auto r = box.run("echo never");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text.find("the setup step broke"), std::string::npos) << r.error().Text;
}

// The limit guards the test suite against a hung program; it is not a
// measurement, so it is tested with a script that never ends.
TEST(SandboxTest, ARunPastTheSafetyLimitIsKilledAndReported) {
  const std::string token = uniqueCommand();
  sandbox box;
  box.putFile("/usr/local/bin/" + token, "#!/bin/sh\nsleep 100000\n", 0755);
  // A one-second limit; the script below never ends on its own, because exec replaces the shell
  // with a sleeper.
  box.setTimeLimit(1);
  // The setsid sleeper sits outside the script's session, yet it must still die when the run is
  // abandoned.
  auto r = box.run("setsid " + token + " &\n"
                   "until pgrep -f " + token + " >/dev/null; do sleep 0.05; done\n"
                   "exec " + token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text, "sandbox run killed after 1 seconds");
  EXPECT_EQ(processesRunning(token), 0);
}

TEST(SandboxTest, ShellQuoteKeepsEveryCharacter) {
  sandbox box;
  // The empty string must stay one empty word. The others test leading and trailing spaces,
  // quotes, $, backslash, a glob and a newline.
  const std::string words[] = {"", " lead", "trail ", "it's", "$HOME", "a\"b", "\\n", "*",
                               "line\nbreak"};
  std::string script = "for w in";
  std::string expected;
  for (const auto& w : words) {
    script += " " + shellQuote(w);
    expected += "[" + w + "]";
  }
  // Each word is printed in brackets with no newline, so any split, join or expansion would change
  // the bracketed output.
  script += "; do printf '[%s]' \"$w\"; done";
  runResult r = mustRun(box, script);
  EXPECT_EQ(r.Stdout, expected);
}

}  // namespace
}  // namespace zunor::testing
