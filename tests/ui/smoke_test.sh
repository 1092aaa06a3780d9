#!/usr/bin/env bash
# Starts the real program under Xvfb with a small window manager, closes its
# window the way a user would, and checks that it exits with status 0 and
# leaves its settings file and event log behind.
set -euo pipefail
program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
title="Quorlin 模型下载工具"
work="$(mktemp -d /tmp/quorlin-smoke-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
openbox >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done

unset QT_QPA_PLATFORM
(cd "$work" && HOME="$work/home" exec "$program" >"$work/stdout.txt" 2>&1) &
app=$!
pids+=($app)

found=""
for _ in $(seq 200); do
  if xdotool search --name "$title" >/dev/null 2>&1; then found=yes; break; fi
  sleep 0.1
done
[ -n "$found" ] || { echo "the window did not appear"; cat "$work/stdout.txt"; exit 1; }
sleep 0.5
wmctrl -c "$title"

status=""
for _ in $(seq 200); do
  if ! kill -0 "$app" 2>/dev/null; then
    set +e; wait "$app"; status=$?; set -e
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || { echo "the program did not end after the close request"; exit 1; }
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$work/stdout.txt"; exit 1; }
[ -s "$work/quorlin_downloader_config.json" ] || { echo "no settings file"; exit 1; }
[ -s "$work/quorlin_downloader.log" ] || { echo "no event log"; exit 1; }
grep -q '"use_mirror": false' "$work/quorlin_downloader_config.json"
echo "the window opened and closed; exit status 0; both files written"
