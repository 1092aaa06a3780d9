#!/usr/bin/env bash
# One file over 16 connections, each capped by nginx at 10 MB/s, against
# aria2c: the same verified result (aria2c checking the SHA-256 itself) and
# aria2c without a check beside it. Contenders alternate within each round;
# every figure is a median. With "busy", a process keeps one core busy for
# the whole run, the same for every contender.
#   bash bench/run_capped_bench.sh [size_mib=256] [runs=5] [quiet|busy]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
size_mib="${1:-256}"
runs="${2:-5}"
load="${3:-quiet}"
source "$root/bench/bench_common.sh"

need_tool /usr/bin/time time
need_tool aria2c aria2
cmake --build "$root/build/default" --target download_bench >/dev/null

work="$(mktemp -d /tmp/quorlin-capped-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
busy_pid=""
stop_all() {
  if [ -n "$busy_pid" ]; then kill "$busy_pid" 2>/dev/null || true; wait "$busy_pid" 2>/dev/null || true; fi
  cleanup
}
trap stop_all EXIT

# Two segments would name a model, not a file: the file sits one folder down.
mkdir -p "$work/www/capped/d" "$work/out"
head -c $((size_mib << 20)) /dev/urandom > "$work/www/capped/d/f.bin"
chmod -R a+rX "$work/www"
src="$work/www/capped/d/f.bin"
size=$(stat -c %s "$src")
digest="$(openssl dgst -sha256 -r "$src" | cut -d' ' -f1)"
# The engine checks the file against the digest the server states, as the
# hub states it; aria2c is given it on its command line.
start_nginx "DNS:$hub,IP:127.0.0.1" 256 "    location /capped/ { limit_rate 10m; add_header Repr-Digest \"sha-256=:$(openssl dgst -sha256 -binary "$src" | base64):\"; }" capped/d/f.bin

if [ "$load" = busy ]; then
  bash -c 'while :; do :; done' &
  busy_pid=$!
fi

engine() {
  sync
  "$root/build/default/bench/download_bench" "https://$hub/capped/d/f.bin" "$work/out" \
    "$hub:443:127.0.0.1:$port" "$work/cert.pem" 16 > "$work/line.txt"
  grep -q " passed$" "$work/line.txt" || { echo "engine: the digest was not checked: $(cat "$work/line.txt")"; exit 1; }
  awk '{print $1, $2}' "$work/line.txt" >> "$work/engine.txt"
  cmp -s "$work/out/f.bin" "$src" || { echo "engine: download differs from the source"; exit 1; }
  rm -f "$work/out/f.bin" "$work/out/bench_config.json"
}
aria2() {  # name extra-args...
  local name="$1"; shift
  sync
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" aria2c -q -x16 -s16 -k1M --ca-certificate="$work/cert.pem" \
    --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o other.bin "$@" \
    "https://127.0.0.1:$port/capped/d/f.bin"
  awk '{print $1, $2+$3}' "$work/time.txt" >> "$work/$name.txt"
  cmp -s "$work/out/other.bin" "$src" || { echo "$name: download differs from the source"; exit 1; }
  rm -f "$work/out/other.bin"
}

for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  engine
  aria2 aria2_sha "--checksum=sha-256=$digest"
  aria2 aria2
done
/usr/bin/time -f "%U %S" -o "$work/time.txt" openssl dgst -sha256 "$src" >/dev/null
openssl_cpu=$(awk '{print $1+$2}' "$work/time.txt")

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
for name in engine aria2_sha aria2; do
  secs=$(awk '{print $1}' "$work/$name.txt" | median)
  cpu=$(awk '{print $2}' "$work/$name.txt" | median)
  echo "$name $secs $cpu" >> "$work/medians.txt"
  printf "%-10s %d runs  %7.2f s  cpu %5.2f s\n" "$name" "$runs" "$secs" "$cpu"
done
echo "openssl dgst -sha256 of the file: cpu $openssl_cpu s"
awk -v o="$openssl_cpu" -v mib="$size_mib" -v load="$load" '
  {s[$1] = $2; c[$1] = $3}
  END {
    printf "%d MiB, 16 x 10 MB/s, %s machine\n", mib, load
    printf "time: engine / aria2c --checksum %.3f;  engine / aria2c %.3f\n", s["engine"] / s["aria2_sha"], s["engine"] / s["aria2"]
    printf "cpu: engine / (aria2c + openssl dgst) %.3f\n", c["engine"] / (c["aria2"] + o)
  }' "$work/medians.txt"
