#!/bin/sh
# Signs the system extension's bundle for distribution outside the store,
# inside out, as the system checks it: each embedded framework first, then
# the bundle, whose signature seals the property list, the frameworks'
# signatures and the provisioning profile.
#
#   sign_bundle.sh --codesign PROGRAM --identity "Developer ID Application: ..." \
#     --identifier io.velmora.qorvi.system --entitlements FILE \
#     --profile FILE.provisionprofile [--openssl PROGRAM] BUNDLE.systemextension
#
# The extension's entitlements (Network Extension, multicast) are
# restricted: the system starts a process signed with them only when the
# embedded Contents/embedded.provisionprofile grants them, and otherwise
# refuses to start it at all. So the profile is read first (a CMS message in
# DER whose content is a property list: openssl cms, OpenSSL 3's or
# another with the cms command, then python3's plistlib, which Xcode
# brings), and nothing is signed unless it grants what the entitlements
# claim (see check_profile below); then it is copied in before anything is
# signed.
#
# Every signature: --force (the framework comes signed by the
# application's build), a secure timestamp and the hardened run time. A
# failed step removes the bundle, so that no half-signed bundle is left
# behind to ship. Errors: one line "sign_bundle: ..." and exit status 1.
set -eu

fail() {
  echo "sign_bundle: $*" >&2
  exit 1
}

codesign="" identity="" identifier="" entitlements="" profile="" openssl=openssl
while [ $# -gt 1 ]; do
  case $1 in
    --codesign) codesign=$2 ;;
    --openssl) openssl=$2 ;;
    --identity) identity=$2 ;;
    --identifier) identifier=$2 ;;
    --entitlements) entitlements=$2 ;;
    --profile) profile=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done
[ $# -eq 1 ] || fail "usage: sign_bundle.sh --codesign PROGRAM --identity NAME --identifier ID --entitlements FILE --profile FILE [--openssl PROGRAM] BUNDLE"
bundle=$1

[ -n "$profile" ] ||
  fail "no provisioning profile (ZUNOR_EXT_PROVISIONING_PROFILE): the extension's entitlements need one that grants them; $bundle is not signed"
[ -f "$profile" ] || fail "provisioning profile $profile is not a file; $bundle is not signed"
[ -n "$codesign" ] || fail "--codesign: no program given"
[ -n "$identity" ] || fail "--identity: no signing identity given"
[ -n "$identifier" ] || fail "--identifier: no signing identifier given"
[ -f "$entitlements" ] || fail "--entitlements $entitlements is not a file"
[ -d "$bundle/Contents" ] || fail "$bundle is not a bundle"

# What the profile grants, against what the entitlements claim. A claim is
# granted when the profile's Entitlements hold the key with:
#   - the same value (true for true, the same text, the same number);
#   - for a text, a wildcard ending in "*" whose part before it starts the
#     claimed text ("A1B2C3D4E5.*" grants "A1B2C3D4E5.io.velmora.qorvi.system");
#   - for a list, every claimed item, each granted by an item of the
#     profile's list as above, or by the profile's text "*" or a wildcard.
# Not looked up in the profile, because the system does not ask it for
# them: the sandbox's and the hardened run time's com.apple.security.*
# keys, and application groups named "<the signing team>.<name>" (macOS
# takes those from the signature's team; a "group." one needs the profile).
# The profile must also be the signing team's: its TeamIdentifier list and
# its entitlements' com.apple.developer.team-identifier name the team the
# entitlements claim, and its com.apple.application-identifier grants the
# claimed one. Each missing entitlement gets its own line, then one
# summary line; exit status 1.
check_profile() {
  python3 - "$1" "$2" "$profile" "$bundle" <<'PY'
import plistlib, sys

content, claimed_path, profile, bundle = sys.argv[1:]
problems = []

def read(path, what):
    try:
        with open(path, "rb") as f:
            value = plistlib.load(f)
    except Exception as e:
        sys.exit(f"sign_bundle: {what} is not a property list ({e}); {bundle} is not signed")
    if not isinstance(value, dict):
        sys.exit(f"sign_bundle: {what} is not a dictionary; {bundle} is not signed")
    return value

claimed = read(claimed_path, f"--entitlements {claimed_path}")
top = read(content, f"the content of provisioning profile {profile}")
granted = top.get("Entitlements")
if not isinstance(granted, dict):
    sys.exit(f"sign_bundle: provisioning profile {profile} has no Entitlements dictionary; "
             f"{bundle} is not signed")

def text_granted(want, have):
    if not isinstance(have, str):
        return False
    if have.endswith("*"):
        return want.startswith(have[:-1])
    return want == have

def granted_value(want, have):
    if isinstance(want, list):
        if isinstance(have, str):
            return all(isinstance(w, str) and text_granted(w, have) for w in want)
        if not isinstance(have, list):
            return False
        return all(any(granted_value(w, h) for h in have) for w in want)
    if isinstance(want, str):
        return text_granted(want, have)
    return type(want) is type(have) and want == have

team = claimed.get("com.apple.developer.team-identifier")
teams = top.get("TeamIdentifier")
if not isinstance(teams, list) or team not in teams:
    problems.append(f"it is for team {', '.join(map(str, teams)) if isinstance(teams, list) else '(none)'}, "
                    f"not {team}")

for key in sorted(claimed):
    want = claimed[key]
    if key == "com.apple.security.application-groups" and isinstance(want, list) and isinstance(team, str):
        want = [g for g in want if not (isinstance(g, str) and g.startswith(team + "."))]
        if not want:
            continue
    elif key.startswith("com.apple.security."):
        continue
    if key not in granted:
        problems.append(f"it does not grant {key}")
    elif not granted_value(want, granted[key]):
        if key == "com.apple.application-identifier":
            problems.append(f"it is for application {granted[key]}, not {want}")
        elif key == "com.apple.developer.team-identifier":
            problems.append(f"its entitlements are for team {granted[key]}, not {want}")
        else:
            problems.append(f"it does not grant {key} as claimed")

for p in problems:
    print(f"sign_bundle: provisioning profile {profile}: {p}", file=sys.stderr)
if problems:
    sys.exit(f"sign_bundle: provisioning profile {profile} does not grant the extension's "
             f"entitlements; {bundle} is not signed")
PY
}

command -v "$openssl" >/dev/null 2>&1 || fail "--openssl $openssl: no such program; $bundle is not signed"
command -v python3 >/dev/null 2>&1 ||
  fail "python3 is needed to read the provisioning profile's property list; $bundle is not signed"

# The profile's content, verified as a CMS message (its signer's
# certificate is not judged here: codesign and the system do that).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$openssl" cms -verify -noverify -inform DER -in "$profile" -out "$work/profile.plist" 2>/dev/null ||
  fail "provisioning profile $profile is not a CMS message in DER that $openssl cms can verify; $bundle is not signed"
check_profile "$work/profile.plist" "$entitlements" || exit 1

# From here on a failure leaves no bundle behind.
discard() {
  rm -rf "$bundle"
  fail "$* ($bundle removed)"
}

sign() {
  path=$1
  shift
  "$codesign" --force --timestamp --options runtime --sign "$identity" "$@" "$path" ||
    discard "$codesign failed with status $? signing $path"
}

cp "$profile" "$bundle/Contents/embedded.provisionprofile" ||
  discard "cannot copy $profile into $bundle/Contents"

# A framework is signed in its versions: each real folder in Versions.
for framework in "$bundle"/Contents/Frameworks/*.framework; do
  [ -d "$framework" ] || continue
  for version in "$framework"/Versions/*; do
    if [ -d "$version" ] && [ ! -L "$version" ]; then sign "$version"; fi
  done
done

sign "$bundle" --identifier "$identifier" --entitlements "$entitlements"
