# shellcheck shell=sh
# The updater's launchd job, as the package's preinstall and postinstall
# scripts stop and load it. Sourced by both; not run on its own.
#
# The Installer runs each script with four arguments: the package's path,
# the install location, the target volume's mount point ("/" for the
# running system, "/Volumes/<name>" for another one) and the running
# system's root. Only an install onto the running system touches the running
# launchd; a system on another volume loads the job from its
# /Library/LaunchDaemons when it starts.
#
# Plain POSIX sh: the Installer runs these with macOS's /bin/sh (bash 3.2
# in POSIX mode).

job_label=io.velmora.zunor.updater
job_plist=/Library/LaunchDaemons/io.velmora.zunor.updater.plist
launchctl=/bin/launchctl

# Prints a line of the script's report to the Installer's log.
say() {
  printf '%s: %s\n' "${0##*/}" "$*"
}

# Prints a failure to standard error; the caller then ends the script with
# a non-zero status, which fails the installation.
complain() {
  printf '%s: %s\n' "${0##*/}" "$*" >&2
}

# True when the target volume ($3 of the script, given as $1 here) is the
# running system. Fails the script, with a message, when the Installer did
# not name one.
target_is_running_system() {
  if [ -z "${1:-}" ]; then
    complain "no target volume: the Installer runs this script with the package, the install location, the target volume and the system root"
    exit 2
  fi
  [ "$1" = / ]
}

# Stops the job in the system domain when it is loaded, so that a running
# update check ends through its own clean-up before its program changes.
# launchctl reports a job that is not loaded as a failure whose number and
# words differ between macOS versions ("No such process", "Could not find
# service"), so a failed bootout is judged by whether the job is still
# loaded afterwards: only a job that stays loaded fails the script.
stop_job() {
  if out=$("$launchctl" bootout "system/$job_label" 2>&1); then
    say "stopped the running job $job_label"
    return 0
  fi
  if "$launchctl" print "system/$job_label" >/dev/null 2>&1; then
    complain "launchctl bootout system/$job_label failed and the job is still loaded: $out"
    return 1
  fi
  return 0
}

# Loads the job from its property list into the system domain; launchd then
# runs the first update check at once (RunAtLoad).
load_job() {
  if ! out=$("$launchctl" bootstrap system "$job_plist" 2>&1); then
    complain "launchctl bootstrap system $job_plist failed: $out"
    return 1
  fi
  say "loaded the job $job_label from $job_plist"
}
