# Sourced by run.sh (and its test): finding and ending the bundle's browser.
# The caller sets `firefox_exe` (the browser program, links resolved) and
# `profile` (the profile folder the bundle runs it on).
#
# The bundle's browser is the process that holds the profile (the record
# lock Firefox keeps on its .parentlock while it runs on it, which the
# system lists in /proc/locks and drops with the process), when it runs the
# bundle's browser program. Neither the pid the launcher started nor
# ancestry: on its first run of a profile Firefox restarts itself into a new
# process that descends from nothing the caller knows. A Firefox the user
# runs beside the bundle (the same system program, another profile) never
# counts.

firefox_pids() {
  local inode pid
  inode="$(stat -c %i "$profile/.parentlock" 2>/dev/null)" || return 0
  # id: POSIX ADVISORY WRITE pid major:minor:inode start end (a waiter's
  # line has "->" after its id and is left out).
  for pid in $(awk -v ino="$inode" '$2 == "POSIX" && $4 == "WRITE" { n = split($6, f, ":"); if (f[n] == ino) print $5 }' /proc/locks); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$firefox_exe" ] && echo "$pid"
  done
  return 0
}

# Politely ends the bundle's browser, by force after 5 s.
end_firefox() {
  local ps
  ps="$(firefox_pids)"
  [ -z "$ps" ] || kill $ps 2>/dev/null || true
  for _ in $(seq 1 50); do [ -z "$(firefox_pids)" ] && return 0; sleep 0.1; done
  ps="$(firefox_pids)"
  [ -z "$ps" ] || kill -9 $ps 2>/dev/null || true
}

# Whether the bundle's browser shows a window on $DISPLAY (a browser the
# user already has open on the same display does not count).
firefox_window_up() {
  local pid
  command -v xdotool >/dev/null || return 1
  for pid in $(firefox_pids); do
    [ -n "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1)" ] && return 0
  done
  return 1
}

wait_for() {  # wait_for SECONDS COMMAND...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
