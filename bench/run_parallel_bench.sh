#!/usr/bin/env bash
# Several connections per file against aria2c and the curl command line.
# Starts nginx on loopback with TLS and serves one 1 GiB file twice: without a
# limit, and with `limit_rate 10m` (nginx caps each connection). Contenders
# alternate within each round; every figure is a median.
#   bash bench/run_parallel_bench.sh [runs] [slow_runs]
# `slow_runs` (default: runs) is for the two single streams over the capped
# file, which take about 100 s each. "ranges_N" is N curl processes at once,
# each fetching its Nth of the capped file to /dev/null: what this server
# gives N capped connections at all, the ceiling for any client.
# Ends with the window benchmark.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
slow_runs="${2:-$runs}"
source "$root/bench/bench_common.sh"

bash "$root/scripts/install-deps.sh"
need_tool /usr/bin/time time
need_tool aria2c aria2
cmake -S "$root" --preset default >/dev/null
cmake --build "$root/build/default" --target download_bench ui_bench >/dev/null

work="$(mktemp -d /tmp/quorlin-pbench-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
trap cleanup EXIT

mkdir -p "$work/www/capped" "$work/out"
head -c 1073741824 /dev/urandom > "$work/www/file1g.bin"
# Two segments would name a model, not a file: the file sits one folder down.
mkdir -p "$work/www/capped/d"
ln "$work/www/file1g.bin" "$work/www/capped/d/file1g.bin"
chmod -R a+rX "$work/www"
# aria2c has no --connect-to, so it asks for 127.0.0.1 by address.
start_nginx "DNS:$hub,IP:127.0.0.1" 256 "    location /capped/ { limit_rate 10m; }" file1g.bin

src="$work/www/file1g.bin"
size=$(stat -c %s "$src")

# Each contender appends "seconds cpu_seconds peak_rss_kib" to $work/NAME.txt.
engine() {  # name path connections
  sync
  "$root/build/default/bench/download_bench" "https://$hub/$2" "$work/out" \
    "$hub:443:127.0.0.1:$port" "$work/cert.pem" $3 | awk '{print $1, $2, $3}' >> "$work/$1.txt"
  cmp -s "$work/out/file1g.bin" "$src" || { echo "$1: download differs from the source"; exit 1; }
  rm -f "$work/out/file1g.bin" "$work/out/bench_config.json"
}
timed() {  # name command...
  local name="$1"; shift
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@"
  awk '{print $1, $2+$3, $4}' "$work/time.txt" >> "$work/$name.txt"
  cmp -s "$work/out/other.bin" "$src" || { echo "$name: download differs from the source"; exit 1; }
  rm -f "$work/out/other.bin"
}
curl_get() {  # name path
  timed "$1" curl -s -o "$work/out/other.bin" --cacert "$work/cert.pem" \
    --connect-to "$hub:443:127.0.0.1:$port" "https://$hub/$2"
}
curl_ranges() {  # name path connections
  local name="$1" path="$2" n="$3"
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" bash -c '
    size=$1; n=$2; shift 2
    part=$(( (size + n - 1) / n ))
    for i in $(seq 0 $((n - 1))); do
      first=$((i * part)); last=$((first + part - 1)); [ $last -ge $size ] && last=$((size - 1))
      "$@" -r "$first-$last" &
    done
    wait' _ "$size" "$n" curl -s -o /dev/null --cacert "$work/cert.pem" \
      --connect-to "$hub:443:127.0.0.1:$port" "https://$hub/$path"
  awk '{print $1, $2+$3, $4}' "$work/time.txt" >> "$work/$name.txt"
}
aria2_get() {  # name path
  timed "$1" aria2c -q -x16 -s16 -k1M --ca-certificate="$work/cert.pem" --allow-overwrite=true \
    --auto-file-renaming=false -d "$work/out" -o other.bin "https://127.0.0.1:$port/$2"
}

# The engine hashes every byte it writes (SHA-256); aria2c and curl do not.
# "_sha" contenders are followed by `openssl dgst -sha256` of their file (the
# same SHA instructions the engine uses): the same work.
curl_sha_get() {  # name path
  timed "$1" bash -c 'curl -s -o "$1" --cacert "$2" --connect-to "$3" "$4" && openssl dgst -sha256 "$1" >/dev/null' _ \
    "$work/out/other.bin" "$work/cert.pem" "$hub:443:127.0.0.1:$port" "https://$hub/$2"
}
aria2_sha_get() {  # name path
  local name="$1"; shift
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" bash -c '
    aria2c -q -x16 -s16 -k1M --ca-certificate="$1" --allow-overwrite=true --auto-file-renaming=false \
      -d "$2" -o other.bin "$3" && openssl dgst -sha256 "$2/other.bin" >/dev/null' _ "$work/cert.pem" "$work/out" \
      "https://127.0.0.1:$port/$1"
  awk '{print $1, $2+$3, $4}' "$work/time.txt" >> "$work/$name.txt"
  cmp -s "$work/out/other.bin" "$src" || { echo "$name: download differs from the source"; exit 1; }
  rm -f "$work/out/other.bin"
}

for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  engine capped_engine16 capped/d/file1g.bin 16
  aria2_get capped_aria2 capped/d/file1g.bin
  aria2_sha_get capped_aria2_sha capped/d/file1g.bin
  curl_ranges capped_ranges_16 capped/d/file1g.bin 16
  engine capped_engine8 capped/d/file1g.bin ""
  curl_ranges capped_ranges_8 capped/d/file1g.bin 8
  engine unlimited_engine file1g.bin ""
  engine unlimited_engine1 file1g.bin 1
  curl_get unlimited_curl file1g.bin
  curl_sha_get unlimited_curl_sha file1g.bin
  if [ "$round" -le "$slow_runs" ]; then
    curl_get capped_curl capped/d/file1g.bin
    engine capped_engine1 capped/d/file1g.bin 1
  fi
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
row() {  # name
  local f="$work/$1.txt"
  local secs cpu rss n
  secs=$(awk '{print $1}' "$f" | median)
  cpu=$(awk '{print $2}' "$f" | median)
  rss=$(awk '{print $3}' "$f" | sort -n | tail -1)
  n=$(wc -l < "$f")
  awk -v name="$1" -v s="$size" -v secs="$secs" -v cpu="$cpu" -v rss="$rss" -v n="$n" 'BEGIN {
    printf "%-18s %2d runs  %8.1f MB/s  cpu %6.2f s  peak RSS %6.1f MiB\n", name, n, s/secs/1e6, cpu, rss/1024 }'
  echo "$1 $secs $cpu" >> "$work/medians.txt"
}
ratio() {  # label a b: throughput of a over b, cpu of a over b
  awk -v label="$1" -v a="$2" -v b="$3" '
    $1 == a {as = $2; ac = $3} $1 == b {bs = $2; bc = $3}
    END { if (as && bs) printf "%-44s throughput %.3f  cpu %.3f\n", label, bs/as, ac/bc }' "$work/medians.txt"
}

echo "1 GiB over loopback TLS; capped = limit_rate 10m per connection (16 x 10 MB/s = 167.8 MB/s at most)"
for name in capped_engine16 capped_aria2 capped_aria2_sha capped_ranges_16 capped_curl capped_engine8 capped_ranges_8 capped_engine1 \
  unlimited_engine unlimited_engine1 unlimited_curl unlimited_curl_sha; do
  row "$name"
done
ratio "capped: engine -c16 / aria2c -x16 -s16 -k1M" capped_engine16 capped_aria2
ratio "capped: engine -c16 / aria2c, then openssl sha256" capped_engine16 capped_aria2_sha
ratio "capped: engine -c16 / curl" capped_engine16 capped_curl
ratio "capped: engine -c16 / 16 curl ranges at once" capped_engine16 capped_ranges_16
ratio "capped: engine default 8 / engine 1" capped_engine8 capped_engine1
ratio "capped: engine default 8 / 8 curl ranges at once" capped_engine8 capped_ranges_8
ratio "capped: 8 curl ranges at once / engine 1" capped_ranges_8 capped_engine1
ratio "unlimited: engine default / curl" unlimited_engine unlimited_curl
ratio "unlimited: engine default / curl, then openssl sha256" unlimited_engine unlimited_curl_sha
ratio "unlimited: engine default / engine 1" unlimited_engine unlimited_engine1
awk -v s="$size" '$1 == "capped_engine16" || $1 == "capped_ranges_16" {
  printf "capped: %s share of 16 x 10 MB/s: %.3f\n", $1, s/$2/167772160}' "$work/medians.txt"

# 64 MiB files, so each is split (16 MiB or more left after the first stream's
# first 0.2 s). At 0.25 MiB/s a connection each download moves 2 MiB/s, the
# load one connection each at 2 MiB/s gives; at 2 MiB/s a connection the
# in-process test server alone keeps both cores busy.
for args in "20 64 2 1" "20 64 0.25" "20 64 2"; do
  echo "window benchmark: ui_bench $args"
  "$root/build/default/bench/ui_bench" $args 2>/dev/null | grep -E 'downloads of|starts in one go|posted closure|peak RSS'
done
