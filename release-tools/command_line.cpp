/*
 * Declares the zunor-release command line with CLI11 and turns one parse of the argument words
 * into a commandLine value: help text, the tool's version, a usage error, or a command to run with
 * its options. declareCommands builds the five commands and a help command, all rendered by
 * helpFormatter. parseCommandLine parses the words. If CLI11 refuses them, problemOf rewrites its
 * exception in the tool's words, except when only required options are missing; then every missing
 * option is gathered at once. A successful parse is then checked by commandRules for the rules
 * that join options or depend on values. Any missing option is reported before any other problem.
 */
#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "token_key.hpp"

namespace zunor::release {
namespace {

// Appended to the footer of every declared command and of the tool's own help by declareCommands,
// after each command's own footer.
constexpr const char* kExitStatusText =
    "Exit status: 0 done, 1 refused or failed, 2 usage error, 3 could not check (the\n"
    "release host could not be reached, so nothing was decided).";

// "Usage: zunor-release sign --key KEY ... [OPTIONS]": the required options
// by name, then the rest; the description follows the usage line.
class helpFormatter : public CLI::Formatter {
 public:
  // Only required options that are not positional are spelled out with their value names, in
  // declaration order. Any optional one just adds a single "[OPTIONS]" at the end. Positionals
  // follow in brackets, and "COMMAND" is added when subcommands are declared.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string out = "Usage: " + name;
    bool optional = false;
    for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
      if (!o->get_required()) {
        optional = true;
        continue;
      }
      out += " " + o->get_name() + " " + o->get_type_name();
    }
    for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      out += " [" + o->get_type_name() + "]";
    }
    // The empty filter asks CLI11 for every declared subcommand, not only the ones the parse
    // chose.
    if (!app->get_subcommands({}).empty()) out += " COMMAND";
    if (optional) out += " [OPTIONS]";
    return out + "\n";
  }

  // A command's description starts with its one-line summary, which is all
  // the list of commands shows.
  std::string make_subcommand(const CLI::App* sub) const override {
    // find returns npos when there is no newline, and substr(0, npos) then keeps the whole
    // description.
    std::string summary = sub->get_description().substr(0, sub->get_description().find('\n'));
    std::string name = "  " + sub->get_name();
    // The name is padded to 12 columns with at least one space, so "  verify" (8) gets 4 spaces
    // while a name of 11 or more characters gets just 1.
    name.resize(std::max<size_t>(name.size() + 1, 12), ' ');
    return name + summary + "\n";
  }

  // The full description is printed, summary line included, between the usage line and the option
  // groups; the footer comes last after a blank line.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return make_usage(app, name) + "\n" + make_description(app) + make_groups(app, mode) +
           make_subcommands(app, mode) + "\n" + make_footer(app);
  }

  // The value's name, REQUIRED, and the options this one excludes, by name.
  std::string make_option_opts(const CLI::Option* opt) const override {
    // For --json in sign this gives " (not with --quiet)", since quietAndJson makes --json exclude
    // --quiet.
    std::string out;
    if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
    if (opt->get_required()) out += " REQUIRED";
    std::vector<std::string> excluded;
    for (const CLI::Option* other : opt->get_excludes()) excluded.push_back(other->get_name());
    // get_excludes is a set ordered by pointer, so sorting by name gives the same listing on every
    // run.
    std::sort(excluded.begin(), excluded.end());
    for (size_t i = 0; i < excluded.size(); ++i) out += (i == 0 ? " (not with " : ", ") + excluded[i];
    if (!excluded.empty()) out += ")";
    return out;
  }
};

// A value that starts with "--" is most likely a forgotten value.
const CLI::Validator kNotAnOption(
    [](const std::string& value) { return value.starts_with("--") ? std::string("needs a value") : std::string(); },
    "", "value");

// Every value option gets the check that refuses a value starting with "--", so "--out --dry-run"
// reports the forgotten value instead of writing a file named "--dry-run".
CLI::Option* value(CLI::App* command, const std::string& name, const std::string& typeName, const std::string& help) {
  return command->add_option(name)->type_name(typeName)->description(help)->check(kNotAnOption);
}

CLI::Option* flag(CLI::App* command, const std::string& name, const std::string& help) {
  // With flag override disabled, CLI11 refuses "--dry-run=yes"; problemOf then reports it as
  // "takes no value".
  return command->add_flag(name)->description(help)->disable_flag_override();
}

// --json is declared only when json is true (sign, verify, settings), and it excludes --quiet, so
// the two cannot be given together.
void quietAndJson(CLI::App* command, bool json) {
  CLI::Option* quiet = flag(command, "-q,--quiet", "print nothing on success");
  if (json) flag(command, "--json", "print the result, or the failure, as one JSON object")->excludes(quiet);
}

// Declares --no-passphrase so that it excludes --passphrase-file.
void passphraseOptions(CLI::App* command, const std::string& fileHelp, const std::string& noneHelp) {
  CLI::Option* file = value(command, "--passphrase-file", "FILE", fileHelp);
  flag(command, "--no-passphrase", noneHelp)->excludes(file);
}

// Only keygen, sign and settings declare these. Whether they fit the key is decided later by
// tokenOptionsProblem, since that depends on the value of --key.
void tokenOptions(CLI::App* command) {
  value(command, "--pkcs11-module", "PATH",
        "for a key on a token: its PKCS#11 module (or the URI's module-path)");
  value(command, "--pin-file", "FILE",
        "for a key on a token: the user PIN, the first line of FILE (- for standard input)");
}

// --settings excludes each single value. Giving one of the two forms at all, and the full set of
// values, is checked by settingsRule after the parse; publicKeyNeeded only changes the help text
// here.
void settingsOptions(CLI::App* command, bool publicKeyNeeded) {
  CLI::Option* file = value(command, "--settings", "FILE", "the settings file from keygen");
  CLI::Option* host = value(command, "--host", "HOST", "the release host, instead of --settings");
  CLI::Option* id = value(command, "--key-id", "ID", "the key id, instead of --settings");
  CLI::Option* key = value(command, "--public-key", "HEX",
                           publicKeyNeeded ? "the modulus the updater is built with, instead of --settings"
                                           : "the modulus the updater is built with (default: the signing "
                                             "key's own), with --host and --key-id");
  // Called on --settings only, so giving --settings with --host (or --key-id or --public-key) is
  // refused by CLI11 as an ExcludesError.
  for (CLI::Option* single : {host, id, key}) file->excludes(single);
}

// Only --host is required here; needing --out unless --pkcs11 is given is a rule in
// rulesOfCommand.
void declareKeygen(CLI::App& app) {
  CLI::App* c = app.add_subcommand("keygen");
  c->description(
      "make a release key and the updater's build settings for it"
      "\n\n"
      "Makes a release key: RSA-3072 with public exponent 65537. Writes into DIR (made\n"
      "with mode 0700 if it does not exist; an existing one must be yours and writable\n"
      "by nobody else):\n"
      "  release-key.pem        the private key, PKCS#8 PEM, mode 0600, encrypted with\n"
      "                         AES-256-CBC under the passphrase (scrypt)\n"
      "  release-key.pub.pem    the public key, PEM\n"
      "  release-settings.env   the updater's three build settings, for --settings\n"
      "It refuses to run when any of these files exists; the three appear together or\n"
      "not at all. Everything is checked before the passphrase is asked for (twice, on\n"
      "the terminal, unless a file gives it). A new passphrase needs at least 10\n"
      "characters. The last line of its output is the build settings as -D arguments\n"
      "for CMake.\n"
      "\n"
      "With --pkcs11 the key pair is made on a hardware token or HSM through its\n"
      "PKCS#11 module instead: stored on the token, the private half sensitive and not\n"
      "extractable, labelled with the URI's object and id. A token that already holds\n"
      "an object the URI names is refused. With --out, release-key.pub.pem and\n"
      "release-settings.env are written into DIR; there is no private key file.\n"
      "\n"
      "The key id (ZUNOR_RELEASE_KEY_ID) is the first 8 bytes of SHA-256 over the\n"
      "big-endian bytes of the public modulus, without leading zero bytes, as 16\n"
      "lower-case hexadecimal characters. The public key (ZUNOR_RELEASE_PUBLIC_KEY_HEX)\n"
      "is that modulus in lower-case hexadecimal.");
  value(c, "--out", "DIR", "the directory for the files (needed for a key file)");
  value(c, "--host", "HOST",
        "the release host (ZUNOR_RELEASE_HOST): a lower-case host name without scheme, port or path")
      ->required();
  passphraseOptions(c,
                    "the new key's passphrase: the first line of FILE (- for standard input), at least 10 "
                    "characters, not the first line of a PEM file",
                    "store the private key unencrypted (automation)");
  CLI::Option* token = value(c, "--pkcs11", "URI",
                             "make the key on a token instead: a PKCS#11 URI (RFC 7512), "
                             "'pkcs11:token=LABEL;object=KEY-LABEL[;id=%01]'");
  // Excluding by name looks the options up on the command, so both passphrase options must already
  // be declared, which is why passphraseOptions is called first.
  token->excludes("--passphrase-file")->excludes("--no-passphrase");
  tokenOptions(c);
  value(c, "--next", "FILE",
        "make the next key of the updaters built with the settings FILE: the settings written, and printed, "
        "are those of updaters that trust both (see \"Changing the release key\" in the README)");
  quietAndJson(c, false);
}

// The five declared-required options end up on the usage line; --out or --dry-run and the settings
// are checked in rulesOfCommand.
void declareSign(CLI::App& app) {
  CLI::App* c = app.add_subcommand("sign");
  c->description(
      "write the signed manifest of a package"
      "\n\n"
      "Writes the signed release manifest of PKG to FILE. Every input is judged first:\n"
      "the version, build and URL, the settings, the output, the key, the previous\n"
      "release and the package (read once for its size and SHA-256); only then is the\n"
      "key's passphrase or the token's PIN asked for. The manifest is signed, then\n"
      "judged by the updater's own code against the updater's build settings, on\n"
      "exactly the bytes the updater reads. A manifest the updater would reject is not\n"
      "written, and the message names the field and the updater's verdict. FILE is\n"
      "replaced atomically; on any failure nothing is written. FILE may not be any of\n"
      "the inputs, nor anything but a regular file, and its folder must be writable.\n"
      "From reading --after again to the rename, the folder of FILE is locked: another\n"
      "signing of that folder meanwhile fails instead of writing. A package named\n"
      "Zunor-macOS-Agent-vX.Y.Z.pkg must be the one of --version.\n"
      "\n"
      "It prints the review summary: the build, version, size and URL, the package\n"
      "SHA-256, the key id and the SHA-256 of the manifest file.");
  value(c, "--key", "KEY", "the private key from keygen, or a PKCS#11 URI ('pkcs11:token=...;object=...')")
      ->required();
  value(c, "--package", "PKG", "the installer package")->required();
  value(c, "--version", "V", "the version: three dot-separated numbers, like 1.4.0")->required();
  value(c, "--build", "N", "the build number, greater than 0")->required();
  value(c, "--url", "URL", "where the package is published: https://HOST/Zunor-macOS-Agent-vVERSION.pkg")
      ->required();
  value(c, "--out", "FILE", "the manifest to write (macos-update.json)");
  flag(c, "--dry-run", "check and sign, but write nothing (--out may then be left out)");
  settingsOptions(c, false);
  CLI::Option* after = value(c, "--after", "FILE",
                             "refuse a build not greater than the one of FILE, the previous manifest, which the "
                             "updater must accept with these settings (needs the public key)");
  // Excludes --after, so only one source of the previous build can be given.
  flag(c, "--after-published",
       "refuse a build not greater than the one the release host serves now (needs the public key)")
      ->excludes(after);
  flag(c, "--key-shipped",
       "sign with the settings' next key although they do not mark it as shipped "
       "(ZUNOR_NEXT_RELEASE_KEY_SHIPPED=yes): only once updaters that trust it run on every Mac");
  passphraseOptions(c, "the passphrase of an encrypted key: the first line of FILE (- for standard input)",
                    "fail instead of asking when the key is encrypted");
  tokenOptions(c);
  quietAndJson(c, true);
  c->footer(
      "The passphrase of an encrypted key, or the PIN of a token, is otherwise asked\n"
      "for on the terminal, after every other input is judged. A token is logged in to\n"
      "once: a wrong PIN is not tried again.");
}

// Declares no option as required; a manifest source and the three settings are demanded by
// rulesOfCommand.
void declareVerify(CLI::App& app) {
  CLI::App* c = app.add_subcommand("verify");
  c->description(
      "check a manifest, and its package, as the updater would"
      "\n\n"
      "Decodes and verifies the manifest exactly as the updater does (at most its first\n"
      "16385 bytes, strict decoding, every check) and prints what the updater would\n"
      "decide: \"accepted: ...\" and the review summary on standard output, or\n"
      "\"rejected: \" and the updater's message on standard error. When the release host\n"
      "cannot be reached (--published, --fetch), nothing is decided: \"could not check\n"
      "...\" on standard error, exit status 3.");
  // The manifest comes either from --manifest or from the release host via --published, which
  // excludes it.
  CLI::Option* manifest = value(c, "--manifest", "FILE", "the manifest to check");
  flag(c, "--published",
       "fetch /macos-update.json from the release host with the updater's own HTTPS client and "
       "request, and check that: what every updater decides now")
      ->excludes(manifest);
  // The package is checked either from a local file or by --fetch, which excludes it.
  CLI::Option* package = value(c, "--package", "PKG", "also check that PKG has the manifest's size and SHA-256");
  flag(c, "--fetch",
       "also download the package from the manifest's URL with the updater's HTTPS client and check "
       "it; nothing is installed, and the download is deleted")
      ->excludes(package);
  settingsOptions(c, true);
  quietAndJson(c, true);
}

// Declares no token options and no --json; a token URI in --key is refused by rulesOfCommand.
void declareRekey(CLI::App& app) {
  CLI::App* c = app.add_subcommand("rekey");
  c->description(
      "change the passphrase of a release key"
      "\n\n"
      "Replaces KEY, atomically, with the same key encrypted under a new passphrase as\n"
      "keygen encrypts it now (scrypt, AES-256-CBC), mode 0600. Keys written by earlier\n"
      "versions (PBKDF2) are read as they are; rekey upgrades them. Passphrases not\n"
      "given by file are asked for on the terminal, the new one twice. The new one needs\n"
      "at least 10 characters (not bytes), and may not be the first line of a PEM file\n"
      "nor come from the key file or its public key; the current one is not judged.");
  value(c, "--key", "KEY", "the private key")->required();
  passphraseOptions(c, "its current passphrase: the first line of FILE (- for standard input)",
                    "the key is not encrypted now");
  value(c, "--new-passphrase-file", "FILE",
        "the new passphrase: the first line of FILE (- for standard input), at least 10 characters, not the "
        "first line of a PEM file, and not the key file or its .pub.pem");
  quietAndJson(c, false);
}

// Needs both --key and --host; --next-key is optional.
void declareSettings(CLI::App& app) {
  CLI::App* c = app.add_subcommand("settings");
  c->description(
      "print the updater's build settings of a key again"
      "\n\n"
      "Prints the updater's three build settings for the key (a private key, a public\n"
      "key PEM or a key on a token) and HOST, as the settings file keygen writes: for a\n"
      "lost settings file, or to audit what a build should contain. A key on a token is\n"
      "read without a login when the token shows its public half; otherwise the PIN is\n"
      "asked for.");
  value(c, "--key", "KEY", "the private or public key, or a PKCS#11 URI of a key on a token")->required();
  value(c, "--host", "HOST", "the release host")->required();
  value(c, "--next-key", "KEY",
        "also the next key the updater trusts: its public key PEM, or a PKCS#11 URI of a key on a token");
  passphraseOptions(c, "the passphrase of an encrypted private key: the first line of FILE (- for standard input)",
                    "fail instead of asking when the key is encrypted");
  tokenOptions(c);
  quietAndJson(c, true);
}

void declareCommands(CLI::App& app) {
  app.formatter(std::make_shared<helpFormatter>());
  app.require_subcommand(0, 1);
  // This is the tool's flag on the root app; "sign --version 1.4.0" sets sign's own --version
  // option instead.
  flag(&app, "--version", "print the tool's version");
  declareKeygen(app);
  declareSign(app);
  declareVerify(app);
  declareRekey(app);
  declareSettings(app);
  // Runs after all five commands are declared, so sign's own footer stays ahead of the exit
  // statuses.
  for (CLI::App* c : app.get_subcommands({})) {
    if (c->get_footer().empty()) {
      c->footer(kExitStatusText);
    } else {
      c->footer(c->get_footer() + "\n\n" + kExitStatusText);
    }
  }
  app.footer(std::string("Run \"zunor-release help COMMAND\" for the options of a command.\n") + kExitStatusText);
  // Declared after the footer loop, so help gets no exit-status footer; its optional word names
  // the command whose help to print.
  CLI::App* help = app.add_subcommand("help", "print the help of a command");
  help->add_option("command")->type_name("COMMAND");
}

// Joins with ", "; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The options of a key on a token go only with one, those of a key file only
// with a file; which one --key names is known only from its value.
std::string tokenOptionsProblem(const parsedOptions& o, bool onToken) {
  const char* fileOptions[] = {"passphrase-file", "no-passphrase"};
  const char* tokenOnly[] = {"pkcs11-module", "pin-file"};
  for (const char* name : onToken ? fileOptions : tokenOnly) {
    if (!o.has(name)) continue;
    // For sign with a pkcs11: key and --passphrase-file, this gives "--passphrase-file is for a
    // key file; a key on a token takes --pin-file".
    return onToken ? "--" + std::string(name) + " is for a key file; a key on a token takes --pin-file"
                   : "--" + std::string(name) + " is for a key on a token (pkcs11:...)";
  }
  return {};
}

// --settings, or the values one by one; verify needs all three of them.
void settingsRule(const parsedOptions& o, bool publicKeyNeeded, std::vector<std::string>& missing) {
  if (o.has("settings")) return;
  // None of the single values given: one entry naming both alternatives, instead of listing each
  // value.
  if (!o.has("host") && !o.has("key-id") && !o.has("public-key")) {
    missing.emplace_back(publicKeyNeeded ? "--settings (or --host, --key-id and --public-key)"
                                         : "--settings (or --host and --key-id)");
    return;
  }
  for (const char* name : {"host", "key-id", "public-key"}) {
    // --public-key is missing only when publicKeyNeeded, so sign may leave it out.
    if (!o.has(name) && (publicKeyNeeded || std::string_view(name) != "public-key")) {
      missing.push_back("--" + std::string(name));
    }
  }
}

// A file option given with an empty value ("--out ''") is a mistake, not
// the option left out.
struct fileOption {
  // The long option name without its leading dashes, as the keys of parsedOptions hold it.
  const char* Name;
  // What the message asks for, after "give".
  const char* Wanted;
};

// Returns the first option in list order that was given with an empty value, or an empty string if
// none was.
std::string emptyFileProblem(const parsedOptions& o, std::initializer_list<fileOption> options) {
  for (const fileOption& option : options) {
    if (o.has(option.Name) && o.get(option.Name).empty()) {
      return "--" + std::string(option.Name) + " is empty: give " + option.Wanted;
    }
  }
  return {};
}

// The rules that depend on more than one option or on a value: the options
// still missing go to missing, any other problem is returned.
std::string rulesOfCommand(const std::string& command, const parsedOptions& o, std::vector<std::string>& missing) {
  if (command == "keygen") {
    // Without --pkcs11 the private key needs a file, so --out becomes needed.
    if (!o.has("pkcs11") && !o.has("out")) missing.emplace_back("--out (or --pkcs11)");
    return tokenOptionsProblem(o, o.has("pkcs11"));
  }
  if (command == "sign") {
    if (!o.has("out") && !o.has("dry-run")) missing.emplace_back("--out (or --dry-run)");
    settingsRule(o, false, missing);
    for (const char* after : {"after", "after-published"}) {
      // Returns before tokenOptionsProblem, so this problem hides a token-option mismatch in the
      // same command line.
      if (o.has(after) && !o.has("settings") && !o.has("public-key")) {
        return "--" + std::string(after) + " needs the public key: --settings or --public-key";
      }
    }
    return tokenOptionsProblem(o, isTokenKeyURI(o.get("key")));
  }
  if (command == "verify") {
    if (!o.has("manifest") && !o.has("published")) missing.emplace_back("--manifest (or --published)");
    settingsRule(o, true, missing);
    return {};
  }
  if (command == "rekey") {
    // A key on a token has no passphrase, and its URI is not shown here.
    if (isTokenKeyURI(o.get("key"))) {
      return "--key is a key file: a key on a token (pkcs11:...) has no passphrase to change";
    }
    // Both "-" would read both passphrases from one standard input.
    if (o.get("passphrase-file") == "-" && o.get("new-passphrase-file") == "-") {
      return "--passphrase-file and --new-passphrase-file cannot both read standard input";
    }
    return {};
  }
  if (command == "settings") return tokenOptionsProblem(o, isTokenKeyURI(o.get("key")));
  return {};
}

// For sign and verify, an option given with an empty value replaces any problem from the rules;
// the missing entries those rules found are kept.
std::string commandRules(const std::string& command, const parsedOptions& o, std::vector<std::string>& missing) {
  std::string problem = rulesOfCommand(command, o, missing);
  if (command == "sign" || command == "verify") {
    std::string empty = emptyFileProblem(
        o, {{"out", "the manifest file to write"}, {"settings", "the settings file from keygen"}});
    if (!empty.empty()) return empty;
  }
  return problem;
}

// Keys are the first long name without dashes, or the plain name of a positional such as
// "command". Only options that were given are stored, and flags (which expect no value) get an
// empty string, so presence is what marks them.
parsedOptions optionsOf(const CLI::App& command) {
  parsedOptions out;
  for (const CLI::Option* o : command.get_options()) {
    if (o->count() == 0) continue;
    std::string name = o->get_lnames().empty() ? o->get_name() : o->get_lnames().front();
    out.Values[name] = o->get_expected_min() == 0 ? std::string() : o->as<std::string>();
  }
  return out;
}

// The usage problem of a parse that CLI11 refused, in this tool's words.
// args are the words given; CLI11's own text is the last resort.
std::string problemOf(const CLI::ParseError& e, const CLI::App& where, const std::vector<std::string>& args) {
  for (const CLI::Option* o : where.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
    int given = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      std::string_view arg = args[i];
      std::string_view name = arg.substr(0, arg.find('='));
      if (!o->check_name(std::string(name))) continue;
      ++given;
      bool inlineValue = name.size() < arg.size();
      if (o->get_expected_min() == 0 && inlineValue) return o->get_name() + " takes no value";
      if (o->get_expected_min() > 0 && !inlineValue &&
          (i + 1 == args.size() || std::string_view(args[i + 1]).starts_with("--"))) {
        return o->get_name() + " needs a value";
      }
    }
    if (given > 1) return o->get_name() + " is given twice";
  }
  std::vector<std::string> extra = where.remaining();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr || !extra.empty()) {
    std::string first = extra.empty() ? std::string() : extra.front();
    // Only at the root does a bare leftover word mean an unknown command; inside a command it is
    // an unexpected argument.
    if (where.get_parent() == nullptr && !first.starts_with("-")) return "unknown command \"" + first + "\"";
    // The part after '=' is cut off, so the message names only the option.
    if (first.starts_with("-")) return "unknown option " + first.substr(0, first.find('='));
    return "unexpected argument \"" + first + "\"";
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
    for (const CLI::Option* a : where.get_options()) {
      for (const CLI::Option* b : where.get_options()) {
        // Reports the first pair, in declaration order, where both options were given and one
        // excludes the other; the const_cast only matches the set's non-const pointer type for the
        // lookup.
        if (a->count() > 0 && b->count() > 0 && a->get_excludes().contains(const_cast<CLI::Option*>(b))) {
          return a->get_name() + " and " + b->get_name() + " exclude each other";
        }
      }
    }
  }
  return e.what();
}

// Fills the fields of a usage error; Usage is shown with Text, and Json asks for the error as
// JSON.
commandLine usageError(std::string command, std::string text, std::string usage, bool json) {
  commandLine out;
  out.Outcome = commandLineOutcome::usageError;
  out.Command = std::move(command);
  out.Text = std::move(text);
  out.Usage = std::move(usage);
  out.Json = json;
  return out;
}

// The tool's own help; CLI11's App::help would show the chosen command's.
std::string toolHelp(const CLI::App& app) {
  // Calls the formatter directly on the root app, so the output is the usage line, the
  // description, the command list and the footer.
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

commandLine helpOf(const CLI::App& app, const CLI::App* command) {
  commandLine out;
  out.Outcome = commandLineOutcome::help;
  // Without a command the tool's own help is returned; otherwise the command's help is prefixed
  // with "zunor-release".
  out.Text = command == nullptr ? toolHelp(app) : command->help("zunor-release");
  return out;
}

}  // namespace

// An absent option and a flag that was given both yield an empty string; only has tells them
// apart.
std::string parsedOptions::get(std::string_view name) const {
  auto it = Values.find(name);
  return it == Values.end() ? std::string() : it->second;
}

// args are the words after the program's name.
commandLine parseCommandLine(std::span<const char* const> args) {
  CLI::App app("The signing side of a Zunor macOS release.", "zunor-release");
  // CLI11 reports its problems as exceptions; none leaves this function.
  try {
    declareCommands(app);
    // No words at all: no message text, just the tool's help as the usage.
    if (args.empty()) return usageError("", "", toolHelp(app), false);
    const std::vector<std::string> words(args.begin(), args.end());
    // CLI11's vector overload of parse takes the words in reverse order and consumes them from the
    // back; words keeps the given order for problemOf.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    const CLI::App* chosen = nullptr;
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& e) {
      // Without a filter this lists only the subcommands the parse reached, so the command named
      // before the error is known.
      std::vector<CLI::App*> parsed = app.get_subcommands();
      chosen = parsed.empty() ? nullptr : parsed.front();
      // -h or --help gives the help of the command it was given with, or the tool's help when no
      // command was named.
      if (dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr) return helpOf(app, chosen);
      if (chosen == nullptr) return usageError("", problemOf(e, app, words), toolHelp(app), false);
      std::string name = chosen->get_name();
      // The count is asked only when the command declares --json, since CLI11 throws for an option
      // it does not know.
      bool json = chosen->get_options([](const CLI::Option* o) { return o->check_lname("json"); }).size() == 1 &&
                  chosen->count("--json") > 0 && chosen->count("--quiet") == 0;
      std::string usage = chosen->help("zunor-release", CLI::AppFormatMode::Normal);
      // Keeps the first line of the command's help, the usage line from make_usage, with its
      // newline.
      usage.resize(usage.find('\n') + 1);
      // Only a required-option error with no leftover words collects every missing option; any
      // other error is described by problemOf.
      if (dynamic_cast<const CLI::RequiredError*>(&e) == nullptr || !chosen->remaining().empty()) {
        return usageError(name, problemOf(e, *chosen, words), usage, json);
      }
      // Every missing option at once, the declared ones and the rules'.
      std::vector<std::string> missing;
      for (const CLI::Option* o : chosen->get_options()) {
        if (o->get_required() && o->count() == 0) missing.push_back(o->get_name());
      }
      (void)commandRules(name, optionsOf(*chosen), missing);
      return usageError(name, "missing " + joined(missing), usage, json);
    }
    // Checked before the command, so "zunor-release --version" needs no command.
    if (app.count("--version") > 0) {
      commandLine out;
      out.Outcome = commandLineOutcome::version;
      return out;
    }
    std::vector<CLI::App*> parsed = app.get_subcommands();
    if (parsed.empty()) return usageError("", "missing COMMAND", toolHelp(app), false);
    chosen = parsed.front();
    std::string name = chosen->get_name();
    parsedOptions options = optionsOf(*chosen);
    // "help help" matches nothing here and is reported as an unknown command.
    if (name == "help") {
      if (!options.has("command")) return helpOf(app, nullptr);
      for (const CLI::App* c : app.get_subcommands({})) {
        if (c->get_name() == options.get("command") && c->get_name() != "help") return helpOf(app, c);
      }
      return usageError("", "unknown command \"" + options.get("command") + "\"", toolHelp(app), false);
    }
    // Rebuilt here because the parse succeeded and the catch block's usage line is out of scope.
    std::string usage = chosen->help("zunor-release");
    usage.resize(usage.find('\n') + 1);
    bool json = options.has("json") && !options.has("quiet");
    std::vector<std::string> missing;
    std::string problem = commandRules(name, options, missing);
    // Missing options win over any other problem, as in the catch block above.
    if (!missing.empty()) return usageError(name, "missing " + joined(missing), usage, json);
    if (!problem.empty()) return usageError(name, problem, usage, json);
    // Only a run outcome carries the parsed options to the caller.
    commandLine out;
    out.Outcome = commandLineOutcome::run;
    out.Command = name;
    out.Options = std::move(options);
    out.Json = json;
    return out;
  } catch (const std::exception& e) {
    return usageError("", std::string("the command line cannot be read: ") + e.what(), "", false);
  }
}

}  // namespace zunor::release
