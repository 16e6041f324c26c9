#include "update_run.hpp"

#include "installer_stand_in.hpp"
#include "manifest_json.hpp"
#include "test_signing.hpp"

namespace zunor::testing {

std::string installingLine(int from, int to) {
  return "Installing signed Zunor macOS agent update: " + std::to_string(from) + " -> " +
         std::to_string(to) + "\n";
}

std::string updatedLine(int build) {
  return "Zunor macOS agent updated successfully: build=" + std::to_string(build) + "\n";
}

std::string installedOutput(int from, int to) {
  return installingLine(from, to) + kInstallerSuccessLine + updatedLine(to);
}

std::string failureLine(std::string_view text) {
  return "Zunor macOS update: " + std::string(text) + "\n";
}

void prepareUpdater(sandbox& box) {
  box.exposeHostPath(ZUNOR_UPDATER_TESTKEY_PROGRAM, kUpdaterPath);
  // Removed before collecting, so a lock file found afterwards can only come from the run itself.
  box.removePath(kLockFile);
  box.removePath("/var/lib/zunor-test-installer");
  box.collect(kBuildRecord);
  box.collect(kLockFile);
  box.collect(kInstallerCalls);
  box.collect(kInstallerEnvironment);
}

void publish(releaseHost& host, const releaseManifest& manifest, std::string package) {
  host.putFile(kManifestUrlPath, encodeManifest(manifest));
  host.putFile(kPackageUrlPath, std::move(package));
}

std::string prepareInstall(sandbox& box, releaseHost& host, installerBehaviour behaviour,
                           std::size_t size) {
  prepareUpdater(box);
  box.putFile(kInstallerPath, installerStandIn(behaviour), 0755);
  box.putFile(kBuildRecord, "11\n");
  std::string package = testPackage(12, size);
  publish(host, manifestForPackage(package, 12, kPackageUrl), package);
  return package;
}

std::vector<std::string> leftoverPackages(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Matched on the prefix alone, so a leftover package counts whatever its suffix.
    if (name.starts_with("zunor-macos-update-")) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::string lockHoldersScript() {
  return "for p in /proc/[0-9]*; do\n"
         "  for f in \"$p\"/fd/*; do\n"
         "    [ \"$(readlink \"$f\")\" = /run/zunor-macos-update.lock ] && cat \"$p/comm\"\n"
         "  done\n"
         "done 2>/dev/null";
}

std::string regexLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each regex metacharacter gets a backslash; "a.b(1)" becomes "a\.b\(1\)".
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string packageFilePattern(std::string_view dir) {
  // For dir "/tmp" this gives "/tmp/zunor-macos-update-[0-9]+\.pkg".
  return regexLiteral(std::string(dir) + "/zunor-macos-update-") + "[0-9]+\\.pkg";
}

std::string installerCallPattern(std::string_view dir, const std::string& package) {
  return "call\narg=-pkg\narg=" + packageFilePattern(dir) +
         "\narg=-target\narg=/\nstdin=/dev/null\nfds=0 1 2\n"
         "sig-blocked=00000000\nsig-ignored=00000000\npkg-size=" +
         std::to_string(package.size()) + "\npkg-mode=600\npkg-owner=0\npkg-sha256=" +
         sha256Hex(package) + "\n";
}

}  // namespace zunor::testing
