#!/usr/bin/env bash
# Throughput, CPU and memory of the engine against the curl command line.
# Starts nginx on loopback with a generated certificate, serves a 256 MiB and
# a 1 GiB file, downloads each several times with both, and prints medians.
# nginx states each file's real SHA-256 (Repr-Digest), so the engine hashes
# while it writes and checks the result; the check must pass every run.
# Last, hashing the finished 1 GiB file on demand (page cache warm).
#   bash bench/run_download_bench.sh [runs] [connections]
# Without `connections` the engine uses the setting's default.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
connections="${2:-}"
source "$root/bench/bench_common.sh"

bash "$root/scripts/install-deps.sh"
need_tool /usr/bin/time time
cmake -S "$root" --preset default >/dev/null
cmake --build "$root/build/default" --target download_bench sha256_bench >/dev/null

work="$(mktemp -d /tmp/quorlin-bench-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
trap cleanup EXIT

mkdir -p "$work/www" "$work/out"
head -c 268435456 /dev/urandom > "$work/www/file256m.bin"
head -c 1073741824 /dev/urandom > "$work/www/file1g.bin"
chmod -R a+rX "$work/www"
digest_locations=""
for name in file256m.bin file1g.bin; do
  digest="$(openssl dgst -sha256 -binary "$work/www/$name" | base64)"
  digest_locations+="    location = /$name { add_header Repr-Digest \"sha-256=:$digest:\"; }"$'\n'
done
start_nginx "DNS:$hub" 64 "$digest_locations" file256m.bin

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

for name in ${BENCH_FILES:-file256m.bin file1g.bin}; do
  size=$(stat -c %s "$work/www/$name")
  : > "$work/engine.txt"; : > "$work/curl.txt"
  for _ in $(seq "$runs"); do
    # Each run starts with no dirty pages of the previous one left to write
    # back, which otherwise lands on whichever client runs next.
    sync
    "$root/build/default/bench/download_bench" "https://$hub/$name" "$work/out" \
      "$hub:443:127.0.0.1:$port" "$work/cert.pem" ${connections:+"$connections"} >> "$work/engine.txt"
    cmp -s "$work/out/$name" "$work/www/$name" || { echo "engine download differs from the source"; exit 1; }
    [ "$(tail -n 1 "$work/engine.txt" | awk '{print $6}')" = passed ] || { echo "the engine's SHA-256 check did not pass"; exit 1; }
    rm -f "$work/out/$name"
    sync
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" \
      curl -s -o "$work/out/curl.bin" --cacert "$work/cert.pem" --connect-to "$hub:443:127.0.0.1:$port" "https://$hub/$name"
    awk '{print $1, $2+$3, $4}' "$work/time.txt" >> "$work/curl.txt"
    rm -f "$work/out/curl.bin"
  done
  e_secs=$(awk '{print $1}' "$work/engine.txt" | median)
  e_cpu=$(awk '{print $2}' "$work/engine.txt" | median)
  e_rss=$(awk '{print $3}' "$work/engine.txt" | sort -n | tail -1)
  e_rate=$(awk '{print ($4-1)/$1}' "$work/engine.txt" | sort -n | tail -1)
  c_secs=$(awk '{print $1}' "$work/curl.txt" | median)
  c_cpu=$(awk '{print $2}' "$work/curl.txt" | median)
  c_rss=$(awk '{print $3}' "$work/curl.txt" | sort -n | tail -1)
  awk -v n="$name" -v s="$size" -v es="$e_secs" -v ec="$e_cpu" -v er="$e_rss" -v rate="$e_rate" \
      -v cs="$c_secs" -v cc="$c_cpu" -v cr="$c_rss" -v runs="$runs" 'BEGIN {
    mib = s / 1048576
    printf "%s (%d runs, medians)\n", n, runs
    printf "  engine: %8.1f MiB/s  cpu %6.2f s  peak RSS %6.1f MiB  reports/s (max) %.2f\n", mib/es, ec, er/1024, rate
    printf "  curl:   %8.1f MiB/s  cpu %6.2f s  peak RSS %6.1f MiB\n", mib/cs, cc, cr/1024
    printf "  ratios: throughput %.3f  cpu %.3f\n", (mib/es)/(mib/cs), ec/cc
  }'
done

: > "$work/hash.txt"
for _ in $(seq "$runs"); do
  "$root/build/default/bench/sha256_bench" "$work/www/file1g.bin" >> "$work/hash.txt"
done
expected="$(sha256sum "$work/www/file1g.bin" | cut -d' ' -f1)"
awk -v want="$expected" '$3 != want { print "on-demand SHA-256 differs from sha256sum"; exit 1 }' "$work/hash.txt"
h_secs=$(awk '{print $1}' "$work/hash.txt" | median)
awk -v s="$h_secs" -v runs="$runs" 'BEGIN {
  printf "SHA-256 of file1g.bin on demand (%d runs, median): %.3f s, %.2f GB/s\n", runs, s, 1073741824 / s / 1e9
}'
