// A SoftHSM2 token for a test: a folder of its own with the token store and
// the configuration that SOFTHSM2_CONF points at, and one initialized token
// "release" with the user PIN kTokenPin (or the one given). SoftHSM2 reads
// SOFTHSM2_CONF when a module is initialized, so the test process and the
// programs it starts see this token and no other.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_files.hpp"

namespace zunor::testing {

inline const std::string kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline const std::string kTokenLabel = "release";
inline const std::string kTokenPin = "123456";
inline const std::string kTokenSoPin = "65432100";

// Runs a program found on PATH with its output thrown away; its exit status.
inline int runTool(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class softToken {
 public:
  explicit softToken(std::string pin = kTokenPin) : pin_(std::move(pin)) {
    EXPECT_EQ(::mkdir((dir_ / "tokens").c_str(), 0700), 0);
    writeText(dir_ / "softhsm2.conf",
              "directories.tokendir = " + (dir_ / "tokens") + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
    EXPECT_EQ(runTool({"softhsm2-util", "--init-token", "--free", "--label", kTokenLabel, "--pin", pin_,
                       "--so-pin", kTokenSoPin}),
              0)
        << "softhsm2-util --init-token";
  }
  softToken(const softToken&) = delete;
  softToken& operator=(const softToken&) = delete;
  ~softToken() { ::unsetenv("SOFTHSM2_CONF"); }

  // The folder of the token, for files of the test.
  const scopedTempDir& dir() const { return dir_; }

  // Imports an unencrypted PKCS#8 PEM key pair as label with id (one byte,
  // in hexadecimal).
  void importKey(const std::string& pem, const std::string& label, const std::string& id) const {
    EXPECT_EQ(runTool({"softhsm2-util", "--import", pem, "--token", kTokenLabel, "--label", label, "--id", id,
                       "--pin", pin_}),
              0)
        << "softhsm2-util --import " << pem;
  }

 private:
  std::string pin_;
  scopedTempDir dir_{"zunor-token"};
};

}  // namespace zunor::testing
