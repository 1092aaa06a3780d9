#!/usr/bin/env bash
# Starts the real program under Xvfb with a small window manager, closes its
# window the way a user would, and checks that it exits with status 0 and
# leaves its settings file and event log behind: an event log with an entry
# past the seven days and a recent one is pruned at start.
set -euo pipefail
program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
source "$(dirname "$0")/xvfb_session.sh"
start_session
mkdir -p "$work/home"
old="$(date -d '30 days ago' +%Y-%m-%dT%H:%M:%S)"
recent="$(date -d '1 hour ago' +%Y-%m-%dT%H:%M:%S)"
printf '[{"timestamp": "%s", "message": "old entry", "category": "info"}, {"timestamp": "%s", "message": "recent entry", "category": "info"}]' \
  "$old" "$recent" >"$work/quorlin_downloader.log"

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
grep -q 'recent entry' "$work/quorlin_downloader.log" || { echo "the recent entry was lost"; exit 1; }
! grep -q 'old entry' "$work/quorlin_downloader.log" || { echo "the old entry was not pruned"; exit 1; }
grep -q '"use_mirror": false' "$work/quorlin_downloader_config.json"
echo "the window opened and closed; exit status 0; both files written"
