#!/usr/bin/env bash
# Starts the real program under Xvfb with a small window manager, closes its
# window the way a user would, and checks that it exits with status 0 and
# leaves its settings file and event log behind.
set -euo pipefail
program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
source "$(dirname "$0")/xvfb_session.sh"
start_session
mkdir -p "$work/home"

(cd "$work" && HOME="$work/home" exec "$program" >"$work/stdout.txt" 2>&1) &
app=$!
pids+=($app)

wait_for_window >/dev/null || { echo "the window did not appear"; cat "$work/stdout.txt"; exit 1; }
wmctrl -c "$title"

wait_for_exit "$app"
[ -n "$exit_status" ] || { echo "the program did not end after the close request"; exit 1; }
[ "$exit_status" -eq 0 ] || { echo "exit status $exit_status"; cat "$work/stdout.txt"; exit 1; }
[ -s "$work/quorlin_downloader_config.json" ] || { echo "no settings file"; exit 1; }
[ -s "$work/quorlin_downloader.log" ] || { echo "no event log"; exit 1; }
grep -q '"use_mirror": false' "$work/quorlin_downloader_config.json"
echo "the window opened and closed; exit status 0; both files written"
