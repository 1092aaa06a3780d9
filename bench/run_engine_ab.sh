#!/usr/bin/env bash
# This build's engine against another build's (an older commit built with the
# same preset) on one unlimited 1 GiB file from loopback nginx with TLS, with
# the setting's default connections. The two alternate within each round;
# figures are medians of seconds, CPU seconds and peak memory.
#   bash bench/run_engine_ab.sh OTHER_DOWNLOAD_BENCH [runs=5]
# OTHER_DOWNLOAD_BENCH is the other build's bench/download_bench, for example
#   git archive OLD | tar -x -C /tmp/old && cmake -S /tmp/old --preset default &&
#   cmake --build /tmp/old/build/default --target download_bench
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
other="$1"
runs="${2:-5}"
source "$root/bench/bench_common.sh"
cmake --build "$root/build/default" --target download_bench >/dev/null

work="$(mktemp -d /tmp/quorlin-ab-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
trap cleanup EXIT
mkdir -p "$work/www" "$work/out"
head -c 1073741824 /dev/urandom > "$work/www/file1g.bin"
chmod -R a+rX "$work/www"
start_nginx "DNS:$hub" 256 "" file1g.bin
src="$work/www/file1g.bin"

run() {  # name binary
  sync
  "$2" "https://$hub/file1g.bin" "$work/out" "$hub:443:127.0.0.1:$port" "$work/cert.pem" |
    awk '{print $1, $2, $3}' >> "$work/$1.txt"
  cmp -s "$work/out/file1g.bin" "$src" || { echo "$1: download differs from the source"; exit 1; }
  rm -f "$work/out/file1g.bin" "$work/out/bench_config.json"
}

for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  if [ $((round % 2)) -eq 1 ]; then
    run this "$root/build/default/bench/download_bench"; run other "$other"
  else
    run other "$other"; run this "$root/build/default/bench/download_bench"
  fi
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
printf "%-6s %9s %9s %9s %10s\n" engine seconds MiB/s cpu_s rss_MiB
for name in this other; do
  s=$(awk '{print $1}' "$work/$name.txt" | median)
  c=$(awk '{print $2}' "$work/$name.txt" | median)
  m=$(awk '{print $3}' "$work/$name.txt" | median)
  awk -v n="$name" -v s="$s" -v c="$c" -v m="$m" \
    'BEGIN {printf "%-6s %9.2f %9.1f %9.2f %10.1f\n", n, s, 1024 / s, c, m / 1024}'
done
