#!/usr/bin/env bash
# Connections of very different speeds: nginx on loopback with TLS holds every
# fourth connection it accepts to 1 MB/s and the others to 10 MB/s (nginx's
# limit_rate by a variable of the connection's serial number), so of 16
# connections at once 4 are slow and 12 fast. quorlin-dl -x 16 against aria2c
# -x16 -s16 -k1M on the same files, and against the ideal: 12 connections at
# 10 MB/s alone (quorlin-dl -x 12 from a location where every connection is
# fast, and 12 curl ranges at once there, what the server gives 12 fast
# connections at all). Contenders alternate within each round, their order
# turned every round; each row is min / median / max. Over-fetch is what
# nginx sent for the file beyond its size (from its access log), per run.
#   bash bench/run_mixed_speed_bench.sh [runs=5] [sizes_mib="256 1024"] [QUORLIN_DL]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
sizes="${2:-256 1024}"
quorlin_dl="${3:-$root/build/default/src/cli/quorlin-dl}"
source "$root/bench/bench_common.sh"
need_tool /usr/bin/time time
need_tool aria2c aria2
[ $# -ge 3 ] || cmake --build "$root/build/default" --target quorlin-dl >/dev/null

work="$(mktemp -d /tmp/quorlin-mixed-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
trap cleanup EXIT

mkdir -p "$work/www/mixed/d" "$work/www/fast/d" "$work/out" "$work/run"
for mib in $sizes; do
  head -c $((mib << 20)) /dev/urandom > "$work/www/mixed/d/f$mib.bin"
  ln "$work/www/mixed/d/f$mib.bin" "$work/www/fast/d/f$mib.bin"
done
chmod -R a+rX "$work/www"
# A serial number is a multiple of 4 when its last two digits are.
start_nginx "DNS:$hub,IP:127.0.0.1" 512 "
    access_log $work/sent.log sent;
    location /mixed/ { limit_rate \$mixed_rate; }
    location /fast/ { limit_rate 10m; }" "fast/d/f${sizes%% *}.bin" "
  map \$connection \$mixed_rate { \"~(^|[02468])[048]\$\" 1m; \"~[13579][26]\$\" 1m; default 10m; }
  log_format sent '\$connection \$body_bytes_sent';"

# Each contender appends "seconds overfetch_bytes connections" to $work/NAME.txt.
timed() {  # name source command...
  local name="$1" src="$2"; shift 2
  sync
  : > "$work/sent.log"
  /usr/bin/time -f "%e" -o "$work/time.txt" "$@" </dev/null >/dev/null 2>"$work/err.txt" ||
    { echo "$name failed:"; cat "$work/err.txt"; exit 1; }
  cmp -s "$work/out/f.bin" "$src" || { echo "$name: download differs from the source"; exit 1; }
  local size sent conns
  size=$(stat -c %s "$src")
  sent=$(awk '{s += $2} END {print s + 0}' "$work/sent.log")
  conns=$(awk '{c[$1] = 1} END {print length(c)}' "$work/sent.log")
  echo "$(cat "$work/time.txt") $((sent - size)) $conns" >> "$work/$name.txt"
  rm -rf "$work/out" "$work/run" && mkdir -p "$work/out" "$work/run"
}
quorlin() {  # name location mib connections
  (cd "$work/run" && timed "$1" "$work/www/$2/d/f$3.bin" "$quorlin_dl" -q -x "$4" -o f.bin -d "$work/out" \
    --test-connect-to "$hub:443:127.0.0.1:$port" --test-ca-file "$work/cert.pem" "https://$hub/$2/d/f$3.bin")
}
aria2() {  # name mib
  timed "$1" "$work/www/mixed/d/f$2.bin" aria2c -q -x16 -s16 -k1M --ca-certificate="$work/cert.pem" \
    --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o f.bin "https://127.0.0.1:$port/mixed/d/f$2.bin"
}
curl_ranges() {  # name mib connections: n curl processes, each its nth of the file, to /dev/null
  local name="$1" mib="$2" n="$3" size
  size=$(stat -c %s "$work/www/fast/d/f$mib.bin")
  /usr/bin/time -f "%e" -o "$work/time.txt" bash -c '
    size=$1; n=$2; shift 2
    part=$(( (size + n - 1) / n ))
    for i in $(seq 0 $((n - 1))); do
      first=$((i * part)); last=$((first + part - 1)); [ $last -ge $size ] && last=$((size - 1))
      "$@" -r "$first-$last" &
    done
    wait' _ "$size" "$n" curl -s -o /dev/null --cacert "$work/cert.pem" \
      --connect-to "$hub:443:127.0.0.1:$port" "https://$hub/fast/d/f$mib.bin"
  echo "$(cat "$work/time.txt") 0 $n" >> "$work/$name.txt"
}

for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  for mib in $sizes; do
    if [ $((round % 2)) -eq 1 ]; then
      quorlin "q16_mixed_$mib" mixed "$mib" 16; aria2 "aria2_mixed_$mib" "$mib"
      quorlin "q12_fast_$mib" fast "$mib" 12; curl_ranges "curl12_fast_$mib" "$mib" 12
    else
      curl_ranges "curl12_fast_$mib" "$mib" 12; quorlin "q12_fast_$mib" fast "$mib" 12
      aria2 "aria2_mixed_$mib" "$mib"; quorlin "q16_mixed_$mib" mixed "$mib" 16
    fi
  done
done

stats() {  # file column: min median max
  awk -v c="$2" '{print $c}' "$1" | sort -n | awk '{a[NR]=$1} END {
    m = (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.2f %.2f %.2f", a[1], m, a[NR] }'
}
for mib in $sizes; do
  ideal=$(awk -v m="$mib" 'BEGIN {printf "%.2f", m / 120}')
  echo "$mib MiB over loopback TLS, $runs rounds; 12 x 10 MB/s alone would take $ideal s"
  printf "  %-18s %-22s %-26s %s\n" contender "seconds min/med/max" "over-fetch MiB min/med/max" "connections (median)"
  for name in q16_mixed aria2_mixed q12_fast curl12_fast; do
    f="$work/${name}_$mib.txt"
    read -r smin smed smax <<< "$(stats "$f" 1)"
    read -r omin omed omax <<< "$(stats "$f" 2)"
    conns=$(stats "$f" 3 | awk '{print $2}')
    printf "  %-18s %5.2f %5.2f %5.2f      %6.1f %6.1f %6.1f          %s\n" "$name" "$smin" "$smed" "$smax" \
      "$(awk -v b="$omin" 'BEGIN {print b / 1048576}')" "$(awk -v b="$omed" 'BEGIN {print b / 1048576}')" \
      "$(awk -v b="$omax" 'BEGIN {print b / 1048576}')" "$conns"
  done
  q=$(stats "$work/q16_mixed_$mib.txt" 1 | awk '{print $2}')
  a=$(stats "$work/aria2_mixed_$mib.txt" 1 | awk '{print $2}')
  i=$(stats "$work/q12_fast_$mib.txt" 1 | awk '{print $2}')
  c=$(stats "$work/curl12_fast_$mib.txt" 1 | awk '{print $2}')
  awk -v q="$q" -v a="$a" -v i="$i" -v c="$c" -v t="$ideal" 'BEGIN {
    printf "  quorlin-dl mixed / aria2c mixed:        %.3f (goal at most 0.8)\n", q / a
    printf "  quorlin-dl mixed / quorlin-dl 12 fast:  %.3f (goal at most 1.15)\n", q / i
    printf "  quorlin-dl mixed / 12 curl ranges fast: %.3f\n", q / c
    printf "  quorlin-dl mixed / 12 x 10 MB/s:        %.3f\n", q / t }'
done
