#!/usr/bin/env bash
# What making a download durable costs: one file over 16 connections, each
# capped by nginx at 10 MB/s, by this build's quorlin-dl (the .part file,
# checkpoints every 5 s with fdatasync, the read-back before the rename, the
# ledger) and by OTHER, a quorlin-dl built from an earlier commit without
# them. The two alternate within each round; figures are medians of wall
# seconds and CPU seconds (user + system).
#   bash bench/run_durability_bench.sh OTHER_QUORLIN_DL [size_mib=1024] [runs=3]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
other="$1"
size_mib="${2:-1024}"
runs="${3:-3}"
this="$root/build/default/src/cli/quorlin-dl"
source "$root/bench/bench_common.sh"

need_tool /usr/bin/time time
cmake --build "$root/build/default" --target quorlin-dl >/dev/null

work="$(mktemp -d /tmp/quorlin-durable-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
trap cleanup EXIT

mkdir -p "$work/www/capped/d"
head -c $((size_mib << 20)) /dev/urandom > "$work/www/capped/d/f.bin"
chmod -R a+rX "$work/www"
src="$work/www/capped/d/f.bin"
start_nginx "DNS:$hub,IP:127.0.0.1" 256 "    location /capped/ { limit_rate 10m; }" capped/d/f.bin

timed() {  # name binary
  rm -rf "$work/run" && mkdir -p "$work/run"
  sync
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" env -C "$work/run" "$2" -q -x 16 -d "$work/run/out" \
    --test-connect-to "$hub:443:127.0.0.1:$port" --test-ca-file "$work/cert.pem" "https://$hub/capped/d/f.bin" \
    </dev/null >/dev/null 2>"$work/$1.err" || { echo "$1 failed:"; cat "$work/$1.err"; exit 1; }
  awk '{print $1, $2 + $3}' "$work/time.txt" >> "$work/$1.txt"
  cmp -s "$work/run/out/f.bin" "$src" || { echo "$1: download differs from the source"; exit 1; }
}

for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  if [ $((round % 2)) -eq 1 ]; then timed this "$this"; timed other "$other"; else timed other "$other"; timed this "$this"; fi
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
for name in this other; do
  echo "$name $(awk '{print $1}' "$work/$name.txt" | median) $(awk '{print $2}' "$work/$name.txt" | median)" >> "$work/medians.txt"
done
awk -v mib="$size_mib" -v r="$runs" '
  {s[$1] = $2; c[$1] = $3}
  END {
    printf "%d MiB, 16 x 10 MB/s, medians of %d runs\n", mib, r
    printf "this build  %7.2f s  cpu %6.2f s\nother build %7.2f s  cpu %6.2f s\n", s["this"], c["this"], s["other"], c["other"]
    printf "time this/other %.3f, cpu this/other %.3f\n", s["this"] / s["other"], c["this"] / c["other"]
  }' "$work/medians.txt"
