#!/usr/bin/env bash
# Two headless Quorva clients of one devcloud account taking turns editing
# the same 200 files a minute apart: the Trash copies they made (none is
# due), beside the copies the sync scenario test keeps where edits race.
# TURNS (at least 5, each turn a pair) and TURNS_SPACING (seconds) set a
# run's length; see turns.py.
set -euo pipefail
: "${BUILD:?set BUILD to the release build folder}"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../common/figure.sh"
prog="$BUILD/app/Quorva"
[ -x "$prog" ] || { echo "missing $prog"; exit 1; }
cd "$here/../.."
exec python3 "$here/turns.py" "$prog" "$BUILD/app/sync/app_sync_scenario_test"
