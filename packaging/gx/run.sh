#!/bin/sh
# Starts corvane under the GX's service supervisor (daemontools): the service
# directory's "run" executes this script, supervise starts it again whenever
# the program ends. Arguments are passed on to the program. The directory of
# this script holds the program and is its data directory.
exec 2>&1
here=$(cd "$(dirname "$0")" && pwd -P) || exit 111

# The supervisor runs "run" inside the service directory; the update
# watchdog restarts the service through it after a rollback.
if [ -z "${CORVANE_SERVICE_DIR:-}" ] && [ -d supervise ]; then
  CORVANE_SERVICE_DIR=$(pwd -P)
  export CORVANE_SERVICE_DIR
fi
: "${CORVANE_DATA_DIR:=$here}"
export CORVANE_DATA_DIR

# An update still on trial (its marker is left): this start is counted for
# the watchdog (the marker's nonce, one line a start), whether the program
# gets as far as its start record or not; and a watchdog that is not running,
# because the device restarted during the check or the program could not
# start it, checks again. A watchdog that is running already makes this one
# end.
if [ -f "$here/update-pending.json" ] && [ -f "$here/update-watchdog.sh" ]; then
  nonce=$(sed -n 's/.*"nonce":"\([0-9a-f]*\)".*/\1/p' "$here/update-pending.json" 2>/dev/null | head -n 1)
  echo "${nonce:--}" >>"$here/update-starts"
  # A watchdog that ended between the look at the marker and the line above
  # has removed the count already: the line goes with it.
  [ -f "$here/update-pending.json" ] || rm -f "$here/update-starts"
  CORVANE_INSTALL_DIR=$here /bin/sh "$here/update-watchdog.sh" </dev/null >/dev/null 2>&1 &
fi

cd "$here" || exit 111
exec "$here/corvane" "$@"
