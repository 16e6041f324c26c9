#include "installer_stand_in.hpp"

#include "sandbox.hpp"

namespace zunor::testing {
namespace {

std::string withoutNewline(std::string line) {
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  return line;
}

}  // namespace

std::string testPackage(int64_t build, std::size_t size, packageComponents components) {
  std::string body = "Zunor test agent package\nZUNOR-TEST-AGENT-BUILD=" +
                     std::to_string(build) + "\n";
  if (components == packageComponents::agentAndUpdater) {
    body += "ZUNOR-TEST-COMPONENT=io.velmora.zunor.updater\n";
  }
  const std::string filler(63, '#');
  while (body.size() < size) {
    body += filler;
    body += '\n';
  }
  body.resize(size);
  return body;
}

std::string inheritedDescriptorsLine() {
  // A child shell lists its own descriptors: the glob's directory
  // descriptor is closed again by the time each name is tested.
  return "/bin/sh -c 'l=; for f in /proc/$$/fd/*; do "
         "[ -e \"$f\" ] && l=\"$l${l:+ }${f##*/}\"; done; printf \"fds=%s\\n\" \"$l\"'\n";
}

std::string installerStandIn(installerBehaviour behaviour) {
  const std::string record = shellQuote(kBuildRecord);
  std::string s =
      // bash, not dash: dash clears the signal mask it was started with
      // before it reads the script, and the record must show that mask.
      "#!/bin/bash\n"
      "# Test stand-in for the macOS package installer.\n"
      "calls=" + shellQuote(kInstallerCalls) + "\n"
      "mkdir -p \"$(dirname \"$calls\")\"\n"
      "{\n"
      "  echo call\n"
      "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
      "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
      "  " + inheritedDescriptorsLine() +
      // A child of bash (grep) starts with the mask and the ignored
      // signals bash was started with; bash's own entry would show its
      // own handling of SIGQUIT as well.
      "  grep -E '^Sig(Blk|Ign):' /proc/self/status | while read -r key bits; do case $key in\n"
      "    SigBlk:) printf 'sig-blocked=%08x\\n' $((0x$bits & 0x7fffffff)) ;;\n"
      "    SigIgn:) printf 'sig-ignored=%08x\\n' $((0x$bits & 0x7fffffff)) ;;\n"
      "  esac; done\n"
      "  if [ \"$#\" -ge 2 ] && [ -f \"$2\" ]; then\n"
      "    printf 'pkg-size=%s\\n' \"$(wc -c < \"$2\")\"\n"
      "    printf 'pkg-mode=%s\\n' \"$(stat -c %a \"$2\")\"\n"
      "    printf 'pkg-owner=%s\\n' \"$(stat -c %u \"$2\")\"\n"
      "    printf 'pkg-sha256=%s\\n' \"$(sha256sum < \"$2\" | cut -d ' ' -f 1)\"\n"
      "  fi\n"
      "} >> \"$calls\"\n"
      // The environment it was started with, as the kernel keeps it: the
      // shell's own variables (PWD, SHLVL, _) are not part of it.
      "tr '\\0' '\\n' < /proc/$$/environ > " + shellQuote(kInstallerEnvironment) + "\n" +
      "if [ \"$#\" -ne 4 ] || [ \"$1\" != -pkg ] || [ \"$3\" != -target ] || "
      "[ \"$4\" != / ]; then\n"
      "  echo 'installer: usage: installer -pkg PATH -target /' >&2\n"
      "  exit 2\n"
      "fi\n"
      "package=$2\n"
      "component_script() {\n"
      "  grep -qx 'ZUNOR-TEST-COMPONENT=io.velmora.zunor.updater' \"$package\" || return 0\n"
      "  if ! " + shellQuote(kUpdaterScriptsPath) + "/\"$1\" \"$package\" / / / >> " +
      shellQuote(kInstallerLog) + " 2>&1; then\n"
      "    printf '%s\\n' " + shellQuote(withoutNewline(kInstallerFailureLine)) + " >&2\n"
      "    exit 1\n"
      "  fi\n"
      "}\n"
      "install_build() {\n"
      "  component_script preinstall\n"
      "  mkdir -p \"$(dirname " + record + ")\"\n"
      "  printf '%s\\n' \"$1\" > " + record + "\n"
      "  component_script postinstall\n"
      "  printf '%s\\n' " + shellQuote(withoutNewline(kInstallerSuccessLine)) + "\n"
      "  exit 0\n"
      "}\n"
      "package_build() {\n"
      "  build=$(sed -n 's/^ZUNOR-TEST-AGENT-BUILD=\\([0-9][0-9]*\\)$/\\1/p' \"$2\" | "
      "head -n 1)\n"
      "  if [ -z \"$build\" ]; then\n"
      "    echo 'installer: not a Zunor test package' >&2\n"
      "    exit 1\n"
      "  fi\n"
      "}\n";
  switch (behaviour.Action) {
    case installerAction::install:
      s += "package_build \"$@\"\ninstall_build \"$build\"\n";
      break;
    case installerAction::fail:
      s += "printf '%s\\n' " + shellQuote(withoutNewline(kInstallerFailureLine)) + " >&2\n"
           "exit 1\n";
      break;
    case installerAction::hang:
      s += "exec sleep infinity\n";
      break;
    case installerAction::waitThenInstall:
      s += "package_build \"$@\"\n"
           "echo $$ > " + shellQuote(kInstallerStarted) + "\n"
           "while [ ! -e " + shellQuote(kInstallerProceed) + " ]; do sleep 0.05; done\n"
           "install_build \"$build\"\n";
      break;
    case installerAction::writeOtherBuild:
      s += "install_build " + std::to_string(behaviour.OtherBuild) + "\n";
      break;
  }
  return s;
}

}  // namespace zunor::testing
