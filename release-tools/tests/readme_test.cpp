// The README of zunor-release, followed as written: every ```sh block of
// release-tools/README.md runs, in the README's order, in bash on a terminal
// of its own, with a fresh home folder, the built zunor-release first on
// PATH, the package the README signs in the working folder, and
// SOFTHSM2_CONF as the README has the engineer set it in the shell's
// profile; the README's own block makes the SoftHSM2 token "zunor-release".
// Passphrase and PIN prompts (zunor-release's, OpenSSL's and SoftHSM2's) are
// answered as an engineer would. Each block must succeed, so the README
// cannot drift from the tool.
//
// A block that cannot run here (the build itself, the release host, a
// YubiKey) has the line "<!-- not run by the README test: REASON -->" right
// before it; no block is skipped otherwise.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "soft_token.hpp"
#include "test_files.hpp"

namespace zunor::release {
namespace {

using testing::readText;
using testing::scopedTempDir;
using testing::writeText;

constexpr std::string_view kSkipMarker = "<!-- not run by the README test: ";

struct block {
  int Line = 0;  // of the opening fence
  std::string Text;
  bool Skipped = false;
};

// The ```sh blocks of markdown, each marked skipped when the marker line
// stands right before its fence.
std::vector<block> shellBlocks(const std::string& markdown) {
  std::vector<block> out;
  std::istringstream in(markdown);
  std::string line;
  std::string previous;
  int number = 0;
  block* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (open != nullptr) {
      if (trimmed == "```") {
        open = nullptr;
      } else {
        open->Text += line + "\n";
      }
    } else if (trimmed == "```sh") {
      out.push_back({number, "", previous.starts_with(kSkipMarker)});
      open = &out.back();
    }
    previous = trimmed;
  }
  return out;
}

// The prompts of zunor-release and what the engineer types. Keys are made
// and re-encrypted in order, so each new passphrase is the next of a list.
struct engineer {
  int Generation = 0;  // of the passphrase of the key file
  bool Renewed = false;
  std::string Pin;

  static std::string passphrase(int generation) { return "passphrase number " + std::to_string(generation); }

  // The answer to the prompt at the end of transcript, if there is one.
  std::optional<std::string> answer(std::string_view transcript) {
    if (transcript.ends_with("New passphrase for the release key: ") ||
        transcript.ends_with("Repeat the passphrase: ")) {
      Renewed = true;
      return passphrase(Generation + 1);
    }
    if (transcript.ends_with("Passphrase for the release key: ")) return passphrase(Generation);
    if (transcript.ends_with("PIN for token \"zunor-release\": ")) return Pin;
    // OpenSSL's "Enter pass phrase for FILE:", on a line of its own.
    size_t lineStart = transcript.rfind('\n') + 1;
    if (transcript.substr(lineStart).starts_with("Enter pass phrase for ") && transcript.ends_with(":")) {
      return passphrase(Generation);
    }
    // softhsm2-util --init-token, each PIN twice.
    if (transcript.ends_with("enter SO PIN: ")) return std::string(testing::kTokenSoPin);
    if (transcript.ends_with("enter user PIN: ")) return Pin;
    return std::nullopt;
  }

  void blockDone() {
    if (Renewed) ++Generation;
    Renewed = false;
  }
};

struct blockRun {
  int Status = -1;
  std::string Transcript;
};

// Runs text with bash -e on a new pseudo-terminal, in folder with home as
// HOME, answering the prompts. A block that stops talking for two minutes
// is killed.
blockRun runBlock(const std::string& text, const std::string& folder, const std::string& home, engineer& typist) {
  blockRun out;
  std::string program = std::filesystem::path(ZUNOR_RELEASE_PROGRAM).parent_path().string();
  std::string path = program + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return out;
  }
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    ::execl("/bin/bash", "bash", "-e", "-o", "pipefail", "-c", text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 120000) <= 0) {
      ADD_FAILURE() << "no output for two minutes; transcript: " << out.Transcript;
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the shell has closed the terminal
    out.Transcript.append(buffer, static_cast<size_t>(n));
    if (auto typed = typist.answer(out.Transcript)) {
      std::string line = *typed + "\n";
      EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  typist.blockDone();
  return out;
}

TEST(ReleaseReadme, EveryCommandBlockRunsAsWritten) {
  const std::vector<block> blocks = shellBlocks(readText(ZUNOR_RELEASE_README));
  scopedTempDir home("zunor-readme");
  const std::string work = home / "work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  writeText(work + "/Zunor-macOS-Agent-v1.4.0.pkg", testing::pseudoRandomBytes(524288, 7));

  // The README's token: SoftHSM2, configured and initialised by the
  // README's own block, found through the variable it exports.
  engineer typist;
  typist.Pin = "readme-pin-5871";
  ::setenv("SOFTHSM2_CONF", (home / ".config/softhsm2/softhsm2.conf").c_str(), 1);

  std::string ran;  // every block that ran, for the checks below
  for (const block& b : blocks) {
    SCOPED_TRACE("README line " + std::to_string(b.Line) + ":\n" + b.Text);
    if (b.Skipped) continue;
    blockRun r = runBlock(b.Text, work, home.path(), typist);
    ASSERT_EQ(r.Status, 0) << r.Transcript;
    ran += b.Text;
  }
  ::unsetenv("SOFTHSM2_CONF");

  // The README's whole path ran, not a part of it that happens to work.
  for (const char* step : {"zunor-release keygen --out", "openssl pkey -in", "-noout", "zunor-release rekey",
                           "zunor-release settings", "softhsm2-util --init-token",
                           "zunor-release sign", "zunor-release verify", "zunor-release keygen --pkcs11"}) {
    EXPECT_NE(ran.find(step), std::string::npos) << step;
  }
  EXPECT_EQ(typist.Generation, 2) << "keygen and rekey each set a passphrase";
  EXPECT_TRUE(std::filesystem::exists(home / "zunor-release-key/release-key.pem"));
  EXPECT_TRUE(std::filesystem::exists(work + "/macos-update.json"));
  EXPECT_TRUE(std::filesystem::exists(home / ".config/softhsm2/softhsm2.conf"));
}

}  // namespace
}  // namespace zunor::release
