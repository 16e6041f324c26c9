// zunor-release: the signing side of a Zunor macOS release. keygen makes the
// release key and the updater's build settings, sign writes the signed
// manifest of a package, verify says what the updater would decide about a
// manifest (before it is published, or the published one), rekey changes a
// key's passphrase, settings prints a key's build settings again.
//
// This file reads the command line (command_line.hpp), runs the command and
// is the only place that prints a command's result or failure and picks the
// exit status: 0 done, 1 refused or failed, 2 usage error, 3 could not check.
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "failure.hpp"
#include "key_protection.hpp"
#include "keygen.hpp"
#include "progress_bar.hpp"
#include "rekey.hpp"
#include "release_host.hpp"
#include "release_key.hpp"
#include "review_summary.hpp"
#include "settings_command.hpp"
#include "settings_file.hpp"
#include "sign.hpp"
#include "token_key.hpp"
#include "tool_output.hpp"
#include "verify.hpp"

namespace {

using namespace zunor::release;

// A failure as one line on standard error, and with --json also as one JSON
// object on standard output.
int failure(const commandLine& line, const commandFailure& f) {
  // Only a failure of kind unchecked gets kExitUnchecked. Failed and rejected both end with
  // kExitFailed, so with --json only the kind field tells those two apart.
  int status = f.Kind == failureKind::unchecked ? kExitUnchecked : kExitFailed;
  // A file name may hold control characters: they are shown escaped.
  const std::string text = shownText(f.Error.Text);
  // The same escaped text goes to both streams, so the standard error line and the JSON error
  // field always match. Standard error gets the line whether or not --json is set.
  writeText(stderr, "zunor-release " + line.Command + ": " + text + "\n");
  if (line.Json) {
    // Indexed by the numeric value of f.Kind, so these three texts must stay in the order of
    // failureKind's enumerators.
    const char* kinds[] = {"failed", "rejected", "unchecked"};
    nlohmann::ordered_json out;
    out["error"] = text;
    out["kind"] = kinds[static_cast<int>(f.Kind)];
    out["exit_status"] = status;
    writeText(stdout, jsonLine(out));
  }
  return status;
}

// Prints the parser's message only when there is one, then always the whole usage text, both to
// standard error. With --json the same escaped message, which may be empty, also goes to standard
// output with kind usage. With no command parsed, the name shown is the program's alone.
int usageFailure(const commandLine& line) {
  std::string who = line.Command.empty() ? "zunor-release" : "zunor-release " + line.Command;
  const std::string text = shownText(line.Text);
  if (!line.Text.empty()) writeText(stderr, who + ": " + text + "\n");
  writeText(stderr, line.Usage);
  if (line.Json) {
    nlohmann::ordered_json out;
    out["error"] = text;
    out["kind"] = "usage";
    out["exit_status"] = kExitUsage;
    writeText(stdout, jsonLine(out));
  }
  return kExitUsage;
}

// Gathers the four ways an updater's settings can be given. Which combination is allowed is left
// to the command that reads them.
settingsSource settingsOf(const parsedOptions& o) {
  return settingsSource{o.get("settings"), o.get("host"), o.get("key-id"), o.get("public-key")};
}

// --no-passphrase wins over --passphrase-file when both are present. With neither, the passphrase
// is asked for on the terminal.
passphraseSource passphraseOf(const parsedOptions& o) {
  if (o.has("no-passphrase")) return {passphraseOrigin::none, {}};
  if (o.has("passphrase-file")) return {passphraseOrigin::file, o.get("passphrase-file")};
  return {passphraseOrigin::terminal, {}};
}

// Produces the -D arguments for the updater's build on one line ending in a newline. The two
// next-key definitions are added only when the settings carry a next key id. For example, host h,
// key id a, hex 0f and no next key give "-DZUNOR_RELEASE_HOST=h -DZUNOR_RELEASE_KEY_ID=a
// -DZUNOR_RELEASE_PUBLIC_KEY_HEX=0f".
std::string cmakeArguments(const zunor::releaseSettings& s) {
  std::string next;
  if (!s.NextKeyID.empty()) {
    next = " -DZUNOR_NEXT_RELEASE_KEY_ID=" + s.NextKeyID + " -DZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX=" + s.NextPublicKeyHex;
  }
  return "-DZUNOR_RELEASE_HOST=" + s.Host + " -DZUNOR_RELEASE_KEY_ID=" + s.KeyID +
         " -DZUNOR_RELEASE_PUBLIC_KEY_HEX=" + s.PublicKeyHex + next + "\n";
}

int runKeygen(const commandLine& line) {
  const parsedOptions& o = line.Options;
  // The braced list follows keygenOptions' field order: OutDir, Host, Passphrase, TokenURI,
  // Pkcs11Module, PinFile, NextAfter. So --pkcs11 carries the token URI and --next the current
  // updaters' settings file.
  auto report = keygen({o.get("out"), o.get("host"), passphraseOf(o), o.get("pkcs11"), o.get("pkcs11-module"),
                        o.get("pin-file"), o.get("next")});
  if (!report) return failure(line, report.error());
  // --quiet prints nothing on success; a failure above is still reported.
  if (o.has("quiet")) return kExitDone;
  std::string out;
  // The private key line depends on --pkcs11, the same option that made keygen generate on the
  // token and leave PrivateKeyPath empty.
  if (o.has("pkcs11")) {
    out += "private key: " + shownKeyURI(o.get("pkcs11")) + " (on token \"" + report->TokenLabel +
           "\": sensitive, not extractable)\n";
  } else {
    out += "private key: " + shownText(report->PrivateKeyPath) + " (mode 0600, " +
           (report->Encrypted ? "encrypted with the passphrase" : "not encrypted") + ")\n";
  }
  // Both paths are empty for a token key made without --out, so their lines are left out.
  if (!report->PublicKeyPath.empty()) out += "public key: " + shownText(report->PublicKeyPath) + "\n";
  if (!report->SettingsPath.empty()) out += "settings: " + shownText(report->SettingsPath) + "\n";
  // With a next key, the new key's id is NextKeyID and KeyID is the current key it follows. The
  // printed arguments then define both keys, for an updater that trusts either.
  if (!report->Settings.NextKeyID.empty()) {
    out += "key id: " + report->Settings.NextKeyID + " (the next key, after key id " + report->Settings.KeyID +
           ")\nbuild the updater that trusts both with:\n" + cmakeArguments(report->Settings);
    writeText(stdout, out);
    return kExitDone;
  }
  out += "key id: " + report->Settings.KeyID + "\nbuild the updater with:\n" + cmakeArguments(report->Settings);
  writeText(stdout, out);
  return kExitDone;
}

int runSign(const commandLine& line) {
  const parsedOptions& o = line.Options;
  signOptions options;
  options.KeyPath = o.get("key");
  options.Passphrase = passphraseOf(o);
  options.Pkcs11Module = o.get("pkcs11-module");
  options.PinFile = o.get("pin-file");
  options.PackagePath = o.get("package");
  options.Version = o.get("version");
  options.Build = o.get("build");
  options.URL = o.get("url");
  options.OutPath = o.get("out");
  options.Settings = settingsOf(o);
  // --after is chosen over --after-published when both are given. AfterPath is read in every case
  // but only names a file in the first one.
  options.After = o.has("after")             ? previousRelease::file
                  : o.has("after-published") ? previousRelease::published
                                             : previousRelease::none;
  options.AfterPath = o.get("after");
  options.DryRun = o.has("dry-run");
  options.KeyShipped = o.has("key-shipped");
  releaseHost host;
  zunor::httpClient* client = nullptr;
  // A network client is made only when the previous release must be fetched. Otherwise sign
  // receives a null client.
  if (options.After == previousRelease::published) {
    auto made = host.client();
    if (!made) return failure(line, made.error());
    client = *made;
  }
  // The bar is shown only when neither --quiet nor --json is set, which keeps JSON output to one
  // line. It is ended before any failure is printed.
  progressBar bar("hashing " + shownText(options.PackagePath), !o.has("quiet") && !o.has("json"));
  auto report = sign(options, [&](int64_t done, int64_t total) { bar.update(done, total); }, client);
  bar.end();
  if (!report) return failure(line, report.error());
  if (o.has("quiet")) return kExitDone;
  // This is only a warning on standard error: signing has succeeded and the exit status stays
  // kExitDone.
  if (report->PassphraseFileUnused) {
    writeText(stderr, "zunor-release sign: --passphrase-file " + shownText(options.Passphrase.Path) +
                          " is not read: signing key " + shownText(options.KeyPath) + " is not encrypted\n");
  }
  // The output path appears in the summary only when the manifest was written; a dry run passes
  // nullopt. The package part stays empty for sign.
  reviewSummary summary{report->Manifest, report->ManifestSHA256,
                        report->Written ? std::optional<std::string>(options.OutPath) : std::nullopt, {}};
  if (o.has("json")) {
    nlohmann::ordered_json out = summaryJson(summary, true);
    // signed_with is added only when the report names a role, that is, which of two trusted keys
    // signed.
    if (!report->SignerRole.empty()) out["signed_with"] = report->SignerRole;
    writeText(stdout, jsonLine(out));
    return kExitDone;
  }
  // SignerLine is added as it is, between the summary lines and the final line about writing.
  writeText(stdout, summaryLines(summary) + report->SignerLine +
                        (report->Written ? "wrote " + shownText(options.OutPath) + "\n" : "dry run: nothing written\n"));
  return kExitDone;
}

int runVerify(const commandLine& line) {
  const parsedOptions& o = line.Options;
  verifyOptions options;
  // --published reads the live manifest instead of --manifest's file. --package is chosen over
  // --fetch when both are present.
  options.Source = o.has("published") ? manifestSource::published : manifestSource::file;
  options.ManifestPath = o.get("manifest");
  options.Package = o.has("package") ? packageCheck::file
                    : o.has("fetch") ? packageCheck::fetch
                                     : packageCheck::none;
  options.PackagePath = o.get("package");
  options.Settings = settingsOf(o);
  releaseHost host;
  zunor::httpClient* client = nullptr;
  // A client is needed when either the manifest or the package comes from the host.
  if (options.Source == manifestSource::published || options.Package == packageCheck::fetch) {
    auto made = host.client();
    if (!made) return failure(line, made.error());
    client = *made;
  }
  auto report = verify(options, client);
  if (!report) return failure(line, report.error());
  if (o.has("quiet")) return kExitDone;
  reviewSummary summary{report->Manifest, report->ManifestSHA256, std::nullopt, report->Package};
  if (o.has("json")) {
    nlohmann::ordered_json out = summaryJson(summary, false);
    if (!report->SignerRole.empty()) out["signed_with"] = report->SignerRole;
    writeText(stdout, jsonLine(out));
    return kExitDone;
  }
  std::string out = summaryLines(summary) + report->SignerLine;
  // The package line appears only when the report carries a checked package.
  if (const auto& package = report->Package) {
    out += "package matches: size=" + std::to_string(package->Length) + " sha256=" + package->SHA256 + "\n";
  }
  writeText(stdout, out);
  return kExitDone;
}

int runRekey(const commandLine& line) {
  const parsedOptions& o = line.Options;
  // The new passphrase is asked for on the terminal unless --new-passphrase-file is given. The old
  // one comes from passphraseOf, as in the other commands.
  passphraseSource fresh{passphraseOrigin::terminal, {}};
  if (o.has("new-passphrase-file")) fresh = {passphraseOrigin::file, o.get("new-passphrase-file")};
  auto report = rekey({o.get("key"), passphraseOf(o), fresh});
  if (!report) return failure(line, report.error());
  if (o.has("quiet")) return kExitDone;
  // The warning relies on the report's WasEncrypted flag: an unencrypted key never needed the old
  // passphrase file.
  if (!report->WasEncrypted && o.has("passphrase-file")) {
    writeText(stderr, "zunor-release rekey: --passphrase-file " + shownText(o.get("passphrase-file")) +
                          " is not read: signing key " + shownText(o.get("key")) + " is not encrypted\n");
  }
  // The scrypt and cipher figures printed are the tool's constants, not values read back from the
  // rewritten key.
  writeText(stdout, shownText(o.get("key")) + ": encrypted with the new passphrase (scrypt N=" + std::to_string(kScryptN) +
                        " r=" + std::to_string(kScryptR) + " p=" + std::to_string(kScryptP) + ", AES-256-CBC)\n");
  return kExitDone;
}

int runSettings(const commandLine& line) {
  const parsedOptions& o = line.Options;
  auto report = settingsOfKey({o.get("key"), o.get("host"), passphraseOf(o), o.get("pkcs11-module"),
                               o.get("pin-file"), o.get("next-key")});
  if (!report) return failure(line, report.error());
  if (o.has("quiet")) return kExitDone;
  if (report->PassphraseFileUnused) {
    writeText(stderr, "zunor-release settings: --passphrase-file " + shownText(o.get("passphrase-file")) +
                          " is not read: key " + shownText(o.get("key")) + " is not encrypted\n");
  }
  const zunor::releaseSettings& settings = report->Settings;
  if (o.has("json")) {
    nlohmann::ordered_json out;
    out["host"] = settings.Host;
    out["key_id"] = settings.KeyID;
    out["public_key_hex"] = settings.PublicKeyHex;
    // next_key_id and next_public_key_hex appear together, and only when a next key is set.
    // Without --json, the text printed is in the settings file format that formatSettingsFile also
    // gives keygen.
    if (!settings.NextKeyID.empty()) {
      out["next_key_id"] = settings.NextKeyID;
      out["next_public_key_hex"] = settings.NextPublicKeyHex;
    }
    writeText(stdout, jsonLine(out));
    return kExitDone;
  }
  writeText(stdout, formatSettingsFile(settings));
  return kExitDone;
}

int run(const commandLine& line) {
  // The commands that hold a passphrase or a private key keep it out of
  // core files and debuggers.
  if (line.Command != "verify") {
    // Protection failing ends the command before it runs, through the ordinary failure output.
    // verify is the only command that skips it.
    if (auto p = protectKeyMaterial(); !p) return failure(line, p.error());
  }
  if (line.Command == "keygen") return runKeygen(line);
  if (line.Command == "sign") return runSign(line);
  if (line.Command == "verify") return runVerify(line);
  if (line.Command == "rekey") return runRekey(line);
  // Every command other than keygen, sign, verify and rekey is run as settings.
  return runSettings(line);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped before parsing. Every path below ends through finish with the command's
  // name.
  commandLine line = parseCommandLine(std::span<const char* const>(argv + 1, argv + argc));
  std::string who = line.Command.empty() ? "zunor-release" : "zunor-release " + line.Command;
  // Help and version are printed to standard output and end with kExitDone without running a
  // command. A usage error goes through usageFailure with kExitUsage.
  switch (line.Outcome) {
    case commandLineOutcome::help:
      writeText(stdout, line.Text);
      return finish(who, kExitDone);
    case commandLineOutcome::version:
      writeText(stdout, "zunor-release " ZUNOR_RELEASE_TOOL_VERSION "\n");
      return finish(who, kExitDone);
    case commandLineOutcome::usageError:
      return finish(who, usageFailure(line));
    case commandLineOutcome::run:
      break;
  }
  return finish(who, run(line));
}
