#!/bin/sh
# corvane's update watchdog. After installing an update the program writes
# update-pending.json beside itself and starts this script before it restarts
# into the new version (run.sh starts it again at the next start while the
# marker is left). Each start of the new version writes startup-status.json
# naming the marker it answers (its nonce), its version and its process; and
# every start by the supervisor passes run.sh, which adds the marker's nonce
# as a line to update-starts while the marker is there, whether the program
# then gets as far as its record or not. The new version has started when
# one and the same process has lived through the settle time with no new
# start record and no start by the supervisor since; then the marker is
# removed. A version that keeps ending and being started again has not
# started: after three starts by the supervisor, or when nothing answers for
# the time-out, corvane.old is put back, update-rollback.json tells the
# program what happened, the marker is removed and the service restarted.
# The settle time is long enough that a version ending within its first
# minutes of every start is caught.
# Only the marker this script started with is acted on (its nonce): a newer
# update makes it end without touching anything.
#
# Environment: CORVANE_INSTALL_DIR (default: this script's directory),
# CORVANE_SERVICE_DIR (the supervised service, for svc), and the waits
# CORVANE_UPDATE_WATCHDOG_TIMEOUT (seconds without a running start that
# answers, default 300) and CORVANE_UPDATE_WATCHDOG_SETTLE (seconds, default
# 180).

dir=${CORVANE_INSTALL_DIR:-$(dirname "$0")}
marker=$dir/update-pending.json
status=$dir/startup-status.json
record=$dir/update-rollback.json
lock=$dir/update-watchdog.lock
starts=$dir/update-starts
timeout=${CORVANE_UPDATE_WATCHDOG_TIMEOUT:-300}
settle=${CORVANE_UPDATE_WATCHDOG_SETTLE:-180}

# The raw JSON text of a string member (escapes kept), or of a number member.
text_member() {
  sed -n "s/.*\"$1\":\"\\([^\"\\\\]*\\(\\\\.[^\"\\\\]*\\)*\\)\".*/\\1/p" "$2" 2>/dev/null | head -n 1
}
number_member() {
  sed -n "s/.*\"$1\":\\([0-9][0-9]*\\).*/\\1/p" "$2" 2>/dev/null | head -n 1
}

# One watchdog per installation: the lock file holds its process id; a lock
# whose process is gone, or is no watchdog, is stale.
take_lock() {
  echo $$ >"$lock.$$" || return 1
  for _ in 1 2 3; do
    if ln "$lock.$$" "$lock" 2>/dev/null; then
      rm -f "$lock.$$"
      return 0
    fi
    other=$(cat "$lock" 2>/dev/null)
    if [ -n "$other" ] && kill -0 "$other" 2>/dev/null && grep -q update-watchdog "/proc/$other/cmdline" 2>/dev/null; then
      break
    fi
    rm -f "$lock"
  done
  rm -f "$lock.$$"
  return 1
}

[ -f "$marker" ] || exit 0
take_lock || exit 0
trap 'rm -f "$lock"' EXIT
trap 'exit 1' HUP INT TERM

nonce=$(text_member nonce "$marker")
version=$(text_member version "$marker")
release=$(text_member release "$marker")
previous=$(text_member previous_version "$marker")
: "${version:=unknown}" "${release:=$version}" "${previous:=unknown}"

ours() {
  [ -f "$marker" ] && [ "$(text_member nonce "$marker")" = "$nonce" ]
}

# The start record that answers this marker, as one line that changes with
# every start (the process id, the record's inode and its text), when the
# process it names is running; else nothing. Every start replaces the record,
# so a new process, even one that got an old process id again, gives another
# line; a restart of the program in its own process (after a settings save)
# keeps the process id.
answer() {
  [ -f "$status" ] || return 0
  [ "$(text_member update_nonce "$status")" = "$nonce" ] || return 0
  [ "$version" = unknown ] || [ "$(text_member version "$status")" = "$version" ] || return 0
  pid=$(number_member pid "$status")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  set -- $(ls -i "$status" 2>/dev/null)
  echo "$pid ${1:-} $(cat "$status" 2>/dev/null)"
}

# How many times the supervisor started the program through run.sh since
# this marker was written (run.sh adds the marker's nonce as a line).
supervisor_starts() {
  c=$(grep -c -x -F -e "${nonce:--}" "$starts" 2>/dev/null)
  echo "${c:-0}"
}

supervised() {
  [ -n "${CORVANE_SERVICE_DIR:-}" ] && command -v svc >/dev/null 2>&1
}

roll_back() {
  ours || exit 0
  if [ ! -f "$dir/corvane.old" ]; then
    rm -f "$marker" "$starts"
    exit 1
  fi
  # Stopped first, so that the restored program is started once, and only
  # after the record that it reports at its start is in place.
  if supervised; then
    svc -d "$CORVANE_SERVICE_DIR"
    w=0
    while [ "$w" -lt 30 ] && ! svstat "$CORVANE_SERVICE_DIR" 2>/dev/null | grep -q ': down'; do
      sleep 1
      w=$((w + 1))
    done
  fi
  (
    umask 077
    printf '{"failed_release":"%s","failed_version":"%s","nonce":"%s","reason":"%s","restored_version":"%s"}' \
      "$release" "$version" "$nonce" "$1" "$previous" >"$record.tmp" && mv -f "$record.tmp" "$record"
  ) || rm -f "$record.tmp"
  mv -f "$dir/corvane.old" "$dir/corvane"
  rm -f "$marker" "$starts"
  if supervised; then svc -u "$CORVANE_SERVICE_DIR"; fi
  exit 0
}

# Once a second: the start seen last and since when it has run (in the
# same counted seconds as the waits), how many starts ended (by the
# supervisor's count, or, under an older run.sh that counts none, by the
# processes seen to end), and for how long no start has answered.
seen=
seen_pid=
since=0
counted=0
ended=0
reported=
quiet=0
waited=0
limit=$((timeout + settle))
while :; do
  ours || exit 0
  n=$(supervisor_starts)
  if [ -n "$seen_pid" ] && ! kill -0 "$seen_pid" 2>/dev/null; then
    ended=$((ended + 1))
    seen_pid=
  fi
  [ "$ended" -gt "$n" ] && n=$ended
  if [ "$n" -ge 3 ]; then
    if [ -n "$reported" ]; then
      roll_back "it ended $n times before it had run $settle seconds"
    fi
    roll_back "it ended $n times before it reported its start"
  fi
  now=$(answer)
  if [ -n "$now" ]; then
    reported=1
    quiet=0
    if [ "$now" = "$seen" ] && [ "$n" = "$counted" ]; then
      if [ $((waited - since)) -ge "$settle" ]; then
        ours && rm -f "$marker" "$starts"
        exit 0
      fi
    else
      seen=$now
      seen_pid=${now%% *}
      since=$waited
      counted=$n
    fi
  else
    seen=
    quiet=$((quiet + 1))
    [ "$quiet" -ge "$timeout" ] && break
  fi
  [ "$waited" -ge "$limit" ] && break
  sleep 1
  waited=$((waited + 1))
done
if [ "$quiet" -lt "$timeout" ]; then
  roll_back "it did not run $settle seconds in a row within $limit seconds"
fi
if [ -n "$reported" ]; then
  roll_back "it stopped and did not start again within $timeout seconds"
fi
roll_back "no startup report within $timeout seconds"
