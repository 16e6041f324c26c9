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

# While an update run has the system installer install a package, the
# updater keeps this marker, in a folder only root may enter: "pid=",
# "started=" (that process's start, seconds since the epoch) and "package="
# (the path it handed the installer), one line each. It goes when the
# installer run ends; one whose process is gone is stale.
marker_dir=/var/run/zunor-macos-update
marker=$marker_dir/installer-run

# How long an install waits for an update in flight to end before it stops
# the job. The run deadline of an update is 12 minutes from its start, and
# the installer is killed when it passes, so a run that is installing ends
# within that; the rest is time for its clean-up.
in_flight_wait_seconds=750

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

# The number of seconds in a ps elapsed time, [[dd-]hh:]mm:ss, or nothing
# when it is not one.
elapsed_seconds() {
  t=$(printf '%s' "$1" | tr -d ' ')
  days=0
  case $t in
    *-*) days=${t%%-*}; t=${t#*-} ;;
  esac
  secs=${t##*:}; t=${t%"$secs"}; t=${t%:}
  mins=${t##*:}; t=${t%"$mins"}; t=${t%:}
  hours=${t:-0}
  for n in "$days" "$hours" "$mins" "$secs"; do
    case $n in ''|*[!0-9]*) return 1 ;; esac
  done
  # Without leading zeros, which the shell's arithmetic reads as octal.
  days=${days#0}; hours=${hours#0}; mins=${mins#0}; secs=${secs#0}
  echo $(( ((${days:-0} * 24 + ${hours:-0}) * 60 + ${mins:-0}) * 60 + ${secs:-0} ))
}

# True when the marker names a live update run: the folder is a directory
# of root's that no one else may enter, the marker a file of root's in it,
# and its process is running and started when the marker says (a process id
# given to a later process does not count). Sets in_flight_pid and
# in_flight_package.
update_in_flight() {
  in_flight_pid=
  in_flight_package=
  [ -d "$marker_dir" ] && [ ! -L "$marker_dir" ] && [ -f "$marker" ] && [ ! -L "$marker" ] || return 1
  # The run removes its marker when its installer ends, at any moment
  # between these reads: a marker that went is no update in flight.
  # shellcheck disable=SC2012 # ls -n is the portable way to read owner and mode
  dir_entry=$(ls -ldn "$marker_dir" 2>/dev/null) || return 1
  # shellcheck disable=SC2012
  marker_entry=$(ls -ln "$marker" 2>/dev/null) || return 1
  marker_text=$(cat "$marker" 2>/dev/null) || return 1
  # The mode, then the owner's number: "drwx------ 2 0 0 ...". A mode with
  # an access control list ("+") is not root's alone.
  case $dir_entry in
    d???------" "*|d???------.*|d???------@*) ;;
    *) return 1 ;;
  esac
  [ "$(echo "$dir_entry" | awk '{print $3}')" = 0 ] || return 1
  [ "$(echo "$marker_entry" | awk '{print $3}')" = 0 ] || return 1
  pid=$(printf '%s\n' "$marker_text" | sed -n 's/^pid=//p')
  started=$(printf '%s\n' "$marker_text" | sed -n 's/^started=//p')
  package=$(printf '%s\n' "$marker_text" | sed -n 's/^package=//p')
  case $pid in ''|*[!0-9]*) return 1 ;; esac
  case $started in ''|*[!0-9]*) return 1 ;; esac
  [ -n "$package" ] || return 1
  now=$(date +%s)
  elapsed=$(ps -o etime= -p "$pid" 2>/dev/null) || return 1
  elapsed=$(elapsed_seconds "$elapsed") || return 1
  # Whole seconds on both sides, read at slightly different moments.
  difference=$(( now - elapsed - started ))
  [ "$difference" -ge -2 ] && [ "$difference" -le 2 ] || return 1
  in_flight_pid=$pid
  in_flight_package=$package
}

# The package path ($1 of the script) with its folder's symbolic links
# resolved, as the updater names its package (/tmp is /private/tmp on
# macOS); the path as given when its folder cannot be entered.
resolved_package() {
  if folder=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P); then
    printf '%s/%s\n' "${folder%/}" "$(basename "$1")"
  else
    printf '%s\n' "$1"
  fi
}

# True when an update run is installing this very package ($1 of the
# script): a release that carries the updater, installed by the updater
# that the job runs. Stopping the job would stop that run and its installer,
# so the job is left loaded, and the new program runs from its next start.
installed_by_update_in_flight() {
  update_in_flight || return 1
  [ "$in_flight_package" = "$(resolved_package "$1")" ] || [ "$in_flight_package" = "$1" ]
}

# Waits while an update run is in flight, at most in_flight_wait_seconds,
# so that stopping the job does not stop its installer.
wait_for_update_in_flight() {
  update_in_flight || return 0
  say "waiting up to $in_flight_wait_seconds seconds for the update in flight (process $in_flight_pid) to end before stopping the job"
  give_up=$(( $(date +%s) + in_flight_wait_seconds ))
  while update_in_flight; do
    if [ "$(date +%s)" -ge "$give_up" ]; then
      say "the update in flight (process $in_flight_pid) did not end within $in_flight_wait_seconds seconds; stopping the job stops it"
      return 0
    fi
    sleep 1
  done
  say "the update in flight ended"
}

# True when an administrator disabled the job (launchctl disable), which
# makes launchd refuse to load it. macOS 11 and 12 list an override as
# '"label" => true', macOS 13 and later as '"label" => disabled'.
job_disabled() {
  "$launchctl" print-disabled system 2>/dev/null |
    sed 's/^[[:space:]]*//; s/[[:space:]]*$//' |
    grep -Fx -e "\"$job_label\" => true" -e "\"$job_label\" => disabled" >/dev/null
}
