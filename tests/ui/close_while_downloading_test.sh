#!/usr/bin/env bash
# The real program under Xvfb: a user types an address and presses Return,
# then closes the window while the transfer runs (and, in a second round,
# while a failed attempt sleeps in back-off). The process must end promptly
# with status 0, the running download recorded as paused with its partial
# file on disk. In a third round the program is killed outright mid-download:
# the next start restores the download from the ledger alone, and quorlin-dl
# on the same folder continues its .part file.
set -euo pipefail
program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cli="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
source "$(dirname "$0")/xvfb_session.sh"
chmod 755 "$work"  # nginx's worker reads the served file
fail() { echo "$*"; cat "$work"/run*/stdout.txt 2>/dev/null || true; exit 1; }

# A slow plain-HTTP server on a free loopback port.
mkdir -p "$work/www" "$work/nginx"
head -c 20000000 /dev/zero > "$work/www/big.bin"
chmod -R a+rX "$work/www"
port=""
for candidate in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || fail "no free port"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; root $work/www; limit_rate 200k; }
}
CONF
nginx -c "$work/nginx/nginx.conf" &
pids+=($!)

start_session

# One round: start the program in its own folder, type `address`, wait for
# `wait_for` in its output, close the window, check how it ended.
round() {
  local dir="$work/$1" address="$2" wait_for="$3"
  mkdir -p "$dir/home"
  printf '{"download_path": "%s"}' "$dir/models" > "$dir/quorlin_downloader_config.json"
  (cd "$dir" && HOME="$dir/home" exec "$program" >"$dir/stdout.txt" 2>&1) &
  local app=$!
  pids+=($app)
  local window
  window=$(wait_for_window) || fail "$1: the window did not appear"
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  xdotool type --delay 10 "$address"
  xdotool key Return
  for _ in $(seq 200); do grep -q "$wait_for" "$dir/stdout.txt" && break; sleep 0.1; done
  grep -q "$wait_for" "$dir/stdout.txt" || fail "$1: never saw '$wait_for'"
  wmctrl -c "$title"
  wait_for_exit "$app"
  [ -n "$exit_status" ] || fail "$1: still running 10 s after the close request"
  [ "$exit_status" -eq 0 ] || fail "$1: exit status $exit_status"
}

round run1 "http://127.0.0.1:$port/big.bin" "big.bin: 下载中"
grep -q "正在暂停 1 个下载任务..." "$work/run1/stdout.txt" || fail "run1: the download was not paused at close"
grep -q '"status": "paused"' "$work/run1/quorlin_downloader_config.json" || fail "run1: no unfinished record"
size=$(stat -c %s "$work/run1/models/big.bin.part")
[ "$size" -gt 0 ] && [ "$size" -lt 20000000 ] || fail "run1: partial file of $size bytes"

# Nothing listens on port 1: the first attempt fails at once and the worker
# sleeps in back-off when the window closes.
round run2 "http://127.0.0.1:1/nothing.bin" "nothing.bin: 错误"

# Killed with SIGKILL once a checkpoint past the start is recorded (the
# transfer records one every 5 s): nothing is written at the end.
dir="$work/run3"
mkdir -p "$dir/home"
printf '{"download_path": "%s"}' "$dir/models" > "$dir/quorlin_downloader_config.json"
(cd "$dir" && HOME="$dir/home" exec "$program" >"$dir/stdout.txt" 2>&1) &
app=$!
pids+=($app)
window=$(wait_for_window) || fail "run3: the window did not appear"
xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
xdotool type --delay 10 "http://127.0.0.1:$port/big.bin"
xdotool key Return
for _ in $(seq 300); do
  size=$(stat -c %s "$dir/models/big.bin.part" 2>/dev/null || echo 0)
  [ "$size" -gt 2000000 ] && break
  sleep 0.1
done
[ "$size" -gt 2000000 ] || fail "run3: the download did not get going"
kill -9 "$app"
wait "$app" 2>/dev/null || true
grep -q '"status": "paused"' "$dir/quorlin_downloader_config.json" && fail "run3: a killed program wrote a paused record"
(cd "$dir" && HOME="$dir/home" exec "$program" >"$dir/stdout2.txt" 2>&1) &
app=$!
pids+=($app)
wait_for_window >/dev/null || fail "run3: the window did not come back"
for _ in $(seq 100); do grep -q "成功加载 1 个未完成的下载任务" "$dir/stdout2.txt" && break; sleep 0.1; done
grep -q "成功加载 1 个未完成的下载任务" "$dir/stdout2.txt" || { cat "$dir/stdout2.txt"; fail "run3: not restored after the kill"; }
wmctrl -c "$title"
wait_for_exit "$app"
[ "${exit_status:-1}" -eq 0 ] || fail "run3: the restarted window ended with ${exit_status:-no exit}"
(cd "$dir" && HOME="$dir/home" "$cli" -x 8 "http://127.0.0.1:$port/big.bin" >"$dir/cli.txt" 2>&1) ||
  { cat "$dir/cli.txt"; fail "run3: quorlin-dl did not finish the download"; }
grep -q "继续下载: big.bin" "$dir/cli.txt" || { cat "$dir/cli.txt"; fail "run3: quorlin-dl did not continue the .part file"; }
[ "$(stat -c %s "$dir/models/big.bin")" -eq 20000000 ] || fail "run3: the finished file has the wrong size"
[ ! -e "$dir/models/big.bin.part" ] || fail "run3: the .part file is still there"

echo "closed while downloading and while in back-off: exit status 0 both times, partial file kept and recorded; killed outright: restored and continued"
