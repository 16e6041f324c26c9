#!/bin/sh
# Signs the system extension's bundle for distribution outside the store,
# inside out, as the system checks it: each embedded framework first, then
# the bundle, whose signature seals the property list, the frameworks'
# signatures and the provisioning profile.
#
#   sign_bundle.sh --codesign PROGRAM --identity "Developer ID Application: ..." \
#     --identifier io.velmora.qorvi.system --entitlements FILE \
#     --profile FILE.provisionprofile BUNDLE.systemextension
#
# The extension's entitlements (Network Extension, application group,
# multicast) are restricted: a Developer ID signature carries them only
# when a provisioning profile that grants them is embedded as
# Contents/embedded.provisionprofile. So the profile is copied in before
# anything is signed, and without one nothing is signed.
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

codesign="" identity="" identifier="" entitlements="" profile=""
while [ $# -gt 1 ]; do
  case $1 in
    --codesign) codesign=$2 ;;
    --identity) identity=$2 ;;
    --identifier) identifier=$2 ;;
    --entitlements) entitlements=$2 ;;
    --profile) profile=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done
[ $# -eq 1 ] || fail "usage: sign_bundle.sh --codesign PROGRAM --identity NAME --identifier ID --entitlements FILE --profile FILE BUNDLE"
bundle=$1

[ -n "$profile" ] ||
  fail "no provisioning profile (ZUNOR_EXT_PROVISIONING_PROFILE): the extension's entitlements need one that grants them; $bundle is not signed"
[ -f "$profile" ] || fail "provisioning profile $profile is not a file; $bundle is not signed"
[ -n "$codesign" ] || fail "--codesign: no program given"
[ -n "$identity" ] || fail "--identity: no signing identity given"
[ -n "$identifier" ] || fail "--identifier: no signing identifier given"
[ -f "$entitlements" ] || fail "--entitlements $entitlements is not a file"
[ -d "$bundle/Contents" ] || fail "$bundle is not a bundle"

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
