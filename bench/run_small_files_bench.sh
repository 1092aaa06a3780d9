#!/usr/bin/env bash
# Many small files, where setting up each connection costs more than moving
# its bytes: 200 files of 1-64 KiB from loopback nginx with TLS, fetched as a
# list with 8 at once by quorlin-dl (-i LIST -j 8) and by aria2c (-i LIST -j 8).
# The two alternate within each round; figures are medians of wall seconds
# and of CPU seconds (user + system), and CPU per file.
#   bash bench/run_small_files_bench.sh [runs=5] [QUORLIN_DL]
# QUORLIN_DL defaults to this build's quorlin-dl; give another build's (an
# older commit built with the same preset) to measure that one instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
quorlin_dl="${2:-$root/build/default/src/cli/quorlin-dl}"
files=200
source "$root/bench/bench_common.sh"

need_tool /usr/bin/time time
need_tool aria2c aria2
[ $# -ge 2 ] || cmake --build "$root/build/default" --target quorlin-dl >/dev/null

work="$(mktemp -d /tmp/quorlin-small-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
trap cleanup EXIT

# The same sizes every time, so runs of different builds compare. Two
# segments would name a model, not a file: the files sit two folders down.
mkdir -p "$work/www/m/files" "$work/out" "$work/run"
RANDOM=27
for i in $(seq -w 1 "$files"); do
  head -c $(( 1024 + (RANDOM * 2 + RANDOM % 2) % (63 * 1024 + 1) )) /dev/urandom > "$work/www/m/files/f$i.bin"
done
chmod -R a+rX "$work/www"
# aria2c has no --connect-to, so it asks for 127.0.0.1 by address. nginx
# keeps a connection for up to 100 requests by default, more than a client
# asks of one here.
start_nginx "DNS:$hub,IP:127.0.0.1" 512 "" m/files/f001.bin

# Both trust the system's CA bundle with the test certificate added, as a
# real client trusts about 140 authorities: reading them is part of the cost.
cat /etc/ssl/certs/ca-certificates.crt "$work/cert.pem" > "$work/trust.pem"

for f in "$work"/www/m/files/*.bin; do echo "https://$hub/m/files/$(basename "$f")"; done > "$work/quorlin.list"
for f in "$work"/www/m/files/*.bin; do echo "https://127.0.0.1:$port/m/files/$(basename "$f")"; done > "$work/aria2.list"

# Each run appends "seconds cpu_seconds" to $work/NAME.txt, and must leave
# every file complete. Standard input is empty: with one left open (a
# terminal, a pipe nobody closes) aria2c took seconds longer for the list.
timed() {  # name command...
  local name="$1"; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" </dev/null >/dev/null 2>"$work/$name.err" ||
    { echo "$name failed:"; cat "$work/$name.err"; exit 1; }
  awk '{print $1, $2 + $3}' "$work/time.txt" >> "$work/$name.txt"
  diff -rq "$work/www/m/files" "$work/out" >/dev/null || { echo "$name: the files differ from the sources"; exit 1; }
}
# quorlin-dl keeps its settings, history and event log in its working
# directory: a fresh one each run, so no run finds the files of the last.
quorlin() {
  rm -rf "$work/run" && mkdir -p "$work/run"
  (cd "$work/run" && timed quorlin "$quorlin_dl" -q -i "$work/quorlin.list" -j 8 -d "$work/out" \
    --test-connect-to "$hub:443:127.0.0.1:$port" --test-ca-file "$work/trust.pem")
}
aria2() {
  timed aria2c aria2c -q -i "$work/aria2.list" -j 8 -d "$work/out" --ca-certificate="$work/trust.pem" \
    --allow-overwrite=true --auto-file-renaming=false
}

for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  if [ $((round % 2)) -eq 1 ]; then quorlin; aria2; else aria2; quorlin; fi
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
echo "$files files of 1-64 KiB over loopback TLS, 8 at once, medians of $runs runs"
printf "%-8s %9s %9s %14s\n" client seconds cpu_s cpu_ms_a_file
for name in quorlin aria2c; do
  s=$(awk '{print $1}' "$work/$name.txt" | median)
  c=$(awk '{print $2}' "$work/$name.txt" | median)
  awk -v n="$name" -v s="$s" -v c="$c" -v f="$files" 'BEGIN {printf "%-8s %9.2f %9.2f %14.2f\n", n, s, c, c * 1000 / f}'
done
