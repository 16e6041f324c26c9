// The platform's activation of a system extension, as a stand-in: what the
// system does when an application asks it to activate one of its
// extensions, and then to start it.
//
//   activate-system-extension ROOT APPLICATION IDENTIFIER
//
// ROOT is the folder that stands for the system's root folder; the
// application must sit directly in ROOT/Applications, the one place the
// system activates extensions from. The extension is the bundle in the
// application's Contents/Library/SystemExtensions whose CFBundleIdentifier
// is IDENTIFIER. Its property list must hold every key the system reads on
// activation. The system then copies the bundle into a folder of its own,
// ROOT/Library/SystemExtensions/<new UUID>/, and starts the executable of
// that copy: a bundle that works only in the place it has inside the
// application does not work here either. The process replaces this one, so
// it keeps this one's environment and descriptors; the working folder is /.
//
// The system compares the bundle's two versions, CFBundleShortVersionString
// and CFBundleVersion, with those of an extension with the same identifier
// it activated before: the same versions leave that copy in place, and it
// is the one started; others replace it.
//
// A bundle it refuses gets one line "activation: <reason>" on standard error
// and exit status 1, and nothing is copied.
#import <Foundation/Foundation.h>

#include "record.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// A refused activation returns from main after Foundation has read the
// property lists, so a sanitized build's leak check runs at exit and finds
// the object run time's and GNUstep Base's own tables, which they never
// free. Those two libraries' allocations are not this program's to answer
// for; its own stay counted. The sanitizer calls this hook when it starts;
// other builds never do.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer's own hook name
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libobjc.so\nleak:libgnustep-base.so\n";
}
// The standard error the tests read stays the refusal alone.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer's own hook name
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace {

template <class T>
using outcome = std::expected<T, std::string>;

std::string text(NSString* value) { return value ? std::string([value UTF8String]) : std::string(); }

NSString* nsText(const std::string& value) { return [NSString stringWithUTF8String:value.c_str()]; }

// The keys the system reads from an extension's property list on
// activation: without any of them it refuses the request.
const char* const kRequiredKeys[] = {
    "CFBundleIdentifier",
    "CFBundleExecutable",
    "CFBundlePackageType",
    "CFBundleVersion",
    "CFBundleShortVersionString",
    "NSSystemExtensionUsageDescription",
};

struct extensionBundle {
  fs::path Path;
  NSDictionary* Info;  // autoreleased, owned by main's pool
};

NSDictionary* infoOf(const fs::path& bundle) {
  NSDictionary* info = [NSDictionary dictionaryWithContentsOfFile:nsText(bundle / "Contents/Info.plist")];
  return [info isKindOfClass:[NSDictionary class]] ? info : nil;
}

NSString* stringIn(NSDictionary* info, const char* key) {
  id value = [info objectForKey:nsText(key)];
  return [value isKindOfClass:[NSString class]] && [value length] ? value : nil;
}

// The application's extension with the requested identifier.
outcome<extensionBundle> findExtension(const fs::path& application, const std::string& identifier) {
  fs::path folder = application / "Contents/Library/SystemExtensions";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".systemextension") continue;
    NSDictionary* info = infoOf(it->path());
    if (info && text(stringIn(info, "CFBundleIdentifier")) == identifier) return extensionBundle{it->path(), info};
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected("cannot list " + folder.string() + ": " + ec.message());
  return std::unexpected("no system extension " + identifier + " in " + folder.string());
}

outcome<fs::path> checkBundle(const extensionBundle& bundle) {
  fs::path plist = bundle.Path / "Contents/Info.plist";
  std::string missing;
  for (const char* key : kRequiredKeys)
    if (!stringIn(bundle.Info, key)) missing += (missing.empty() ? "" : ", ") + std::string(key);
  if (!missing.empty()) return std::unexpected(plist.string() + " lacks " + missing);
  std::string type = text(stringIn(bundle.Info, "CFBundlePackageType"));
  if (type != "SYSX") return std::unexpected(plist.string() + ": CFBundlePackageType is " + type + ", not SYSX");
  std::string name = text(stringIn(bundle.Info, "CFBundleExecutable"));
  if (name.find('/') != std::string::npos)
    return std::unexpected(plist.string() + ": CFBundleExecutable " + name + " is not a file name");
  fs::path executable = fs::path("Contents/MacOS") / name;
  std::error_code ec;
  if (!fs::is_regular_file(bundle.Path / executable, ec) || ::access((bundle.Path / executable).c_str(), X_OK) != 0)
    return std::unexpected("no executable " + (bundle.Path / executable).string());
  return executable;
}

// The activated copy: ROOT/Library/SystemExtensions/<new UUID>/<bundle>,
// with symbolic links copied as links. A copy that fails halfway is removed.
outcome<fs::path> copyBundle(const fs::path& root, const fs::path& bundle) {
  fs::path systemExtensions = root / "Library/SystemExtensions";
  std::error_code ec;
  fs::create_directories(systemExtensions, ec);
  if (ec) return std::unexpected("cannot create " + systemExtensions.string() + ": " + ec.message());
  fs::path folder = systemExtensions / text([[NSUUID UUID] UUIDString]);
  if (!fs::create_directory(folder, ec))
    return std::unexpected("cannot create " + folder.string() + ": " +
                           (ec ? ec.message() : std::string("it exists already")));
  fs::path copy = folder / bundle.filename();
  fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::string reason = "cannot copy " + bundle.string() + " to " + copy.string() + ": " + ec.message();
    fs::remove_all(folder, ec);
    return std::unexpected(reason);
  }
  return copy;
}

// "<short version> (<version>)", the two versions the system compares.
std::string versionsOf(NSDictionary* info) {
  return text(stringIn(info, "CFBundleShortVersionString")) + " (" + text(stringIn(info, "CFBundleVersion")) + ")";
}

// The system's copies of the extension from earlier activations: the
// bundles in ROOT/Library/SystemExtensions/*/ with the same identifier.
std::vector<extensionBundle> activatedCopies(const fs::path& root, const fs::path& bundleName,
                                             const std::string& identifier) {
  std::vector<extensionBundle> copies;
  std::error_code ec;
  for (fs::directory_iterator it(root / "Library/SystemExtensions", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path bundle = it->path() / bundleName;
    NSDictionary* info = infoOf(bundle);
    if (info && text(stringIn(info, "CFBundleIdentifier")) == identifier) copies.push_back({bundle, info});
  }
  return copies;
}

// Everything short of starting the process; gives the executable to start.
// An extension activated before with the same two versions stays as it is
// and is the one started; one with other versions is replaced: the new
// bundle is copied first, and the earlier copy removed only then, so that a
// failed copy loses nothing.
outcome<fs::path> activate(const fs::path& root, const fs::path& application, const std::string& identifier) {
  std::error_code rootError;
  std::error_code applicationError;
  fs::path applications = fs::weakly_canonical(root / "Applications", rootError);
  fs::path parent = fs::weakly_canonical(application, applicationError).parent_path();
  if (rootError || applicationError || parent != applications)
    return std::unexpected("the application " + application.string() + " is not in " +
                           (root / "Applications").string() + ", the folder extensions are activated from");
  auto bundle = findExtension(application, identifier);
  if (!bundle) return std::unexpected(bundle.error());
  auto executable = checkBundle(*bundle);
  if (!executable) return std::unexpected(executable.error());
  std::string versions = versionsOf(bundle->Info);
  std::vector<extensionBundle> earlier = activatedCopies(root, bundle->Path.filename(), identifier);
  auto same = std::find_if(earlier.begin(), earlier.end(),
                           [&](const extensionBundle& active) { return versionsOf(active.Info) == versions; });
  if (same != earlier.end()) {
    zunor::host::record("already activated " + identifier + " " + versions);
    return same->Path / *executable;
  }
  auto copy = copyBundle(root, bundle->Path);
  if (!copy) return std::unexpected(copy.error());
  for (const extensionBundle& replaced : earlier) {
    std::error_code ec;
    fs::remove_all(replaced.Path.parent_path(), ec);
    if (ec) return std::unexpected("cannot remove the replaced " + replaced.Path.parent_path().string() + ": " + ec.message());
    zunor::host::record("replaced " + identifier + " " + versionsOf(replaced.Info));
  }
  zunor::host::record("activated " + identifier + " " + versions);
  return *copy / *executable;
}

int refuse(const std::string& reason) {
  (void)std::fprintf(stderr, "activation: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: activate-system-extension ROOT APPLICATION IDENTIFIER\n");
    return 2;
  }
  std::string program;
  {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    auto executable = activate(argv[1], argv[2], argv[3]);
    [pool drain];
    if (!executable) return refuse(executable.error());
    program = executable->string();
  }
  if (::chdir("/") != 0) return refuse(std::string("cannot change to /: ") + std::strerror(errno));
  char* const args[] = {program.data(), nullptr};
  ::execv(program.c_str(), args);
  return refuse("cannot start " + program + ": " + std::strerror(errno));
}
