#!/usr/bin/env bash
# A whole model from loopback nginx with TLS: a dozen files from a few KB to
# three 100 MB shards (about 330 MB in all), one in a sub-folder. quorlin-dl
# fetches it by its listing (-m, -j 3 -x 8); aria2c gets the same resolved
# addresses in an -i list (-j 3 -x 8). Contenders alternate; each row is
# min / median / max. Then quorlin-dl once more on the complete copy: the
# rerun that fetches nothing.
# The files come capped as in run_mixed_speed_bench.sh ("mixed": every fourth
# connection nginx accepts at 1 MB/s, the others at 10 MB/s), each connection
# at 10 MB/s ("10m"), or without a cap ("none").
#   bash bench/run_model_bench.sh [runs=5] [mixed|10m|none] [QUORLIN_DL]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
cap="${2:-mixed}"
quorlin_dl="${3:-$root/build/default/src/cli/quorlin-dl}"
source "$root/bench/bench_common.sh"
need_tool /usr/bin/time time
need_tool aria2c aria2
[ $# -ge 3 ] || cmake --build "$root/build/default" --target quorlin-dl >/dev/null

work="$(mktemp -d /tmp/quorlin-model-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
trap cleanup EXIT

commit=0123456789abcdef0123456789abcdef01234567
files="$work/www/org/m1/resolve/$commit"
mkdir -p "$files/onnx" "$work/www/api/models/org" "$work/out" "$work/run"
make_file() {  # path bytes
  head -c "$2" /dev/urandom > "$files/$1"
}
make_file config.json 2048
make_file generation_config.json 512
make_file special_tokens_map.json 1024
make_file tokenizer_config.json 5120
make_file tokenizer.json 2097152
make_file vocab.txt 819200
make_file merges.txt 524288
make_file README.md 10240
make_file model-00001-of-00003.safetensors 104857600
make_file model-00002-of-00003.safetensors 104857600
make_file model-00003-of-00003.safetensors 104857600
make_file onnx/model.onnx 12582912
# The listing states the SHA-256 of the large files, as the hub does.
{
  echo "{\"id\": \"org/m1\", \"revision\": \"main\", \"commit\": \"$commit\", \"files\": ["
  first=1
  for f in $(cd "$files" && find . -type f | sed 's|^\./||' | sort); do
    size=$(stat -c %s "$files/$f")
    sha=null
    [ "$size" -gt 10000000 ] && sha="\"$(sha256sum "$files/$f" | cut -d' ' -f1)\""
    [ $first -eq 1 ] || echo ","
    first=0
    echo "{\"path\": \"$f\", \"size\": $size, \"sha256\": $sha}"
  done
  echo "]}"
} > "$work/www/api/models/org/m1"
chmod -R a+rX "$work/www"
total=$(du -sb "$files" | cut -f1)
case "$cap" in
  mixed) rate='$mixed_rate' ;;
  10m) rate=10m ;;
  none) rate=0 ;;
  *) echo "cap: mixed, 10m or none"; exit 2 ;;
esac
# A serial number is a multiple of 4 when its last two digits are.
start_nginx "DNS:$hub,IP:127.0.0.1" 256 "    default_type application/json;
    location /org/ { limit_rate $rate; }" "org/m1/resolve/$commit/config.json" "
  map \$connection \$mixed_rate { \"~(^|[02468])[048]\$\" 1m; \"~[13579][26]\$\" 1m; default 10m; }"

for f in $(cd "$files" && find . -type f | sed 's|^\./||' | sort); do
  echo "https://127.0.0.1:$port/org/m1/resolve/$commit/$f"
  echo "  out=org/m1/$f"
done > "$work/aria2.list"

timed() {  # name command...
  local name="$1"; shift
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" </dev/null >/dev/null 2>"$work/$name.err" ||
    { echo "$name failed:"; cat "$work/$name.err"; exit 1; }
  awk '{print $1, $2 + $3}' "$work/time.txt" >> "$work/$name.txt"
  diff -r "$files" "$work/out/org/m1" >/dev/null || { echo "$name: the files differ from the sources"; exit 1; }
}
# quorlin-dl keeps its settings, history and event log in its working
# directory: a fresh one for each fresh download.
quorlin() {  # name
  (cd "$work/run" && timed "$1" "$quorlin_dl" -q -m org/m1 -j 3 -x 8 -d "$work/out" \
    --test-connect-to "$hub:443:127.0.0.1:$port" --test-ca-file "$work/cert.pem")
}
fresh() {
  sync
  rm -rf "$work/out" "$work/run" && mkdir -p "$work/out" "$work/run"
}
aria2() {  # name extra-options...
  local name="$1"; shift
  timed "$name" aria2c -q -i "$work/aria2.list" -j 3 -x 8 "$@" -d "$work/out" --ca-certificate="$work/cert.pem" \
    --allow-overwrite=true --auto-file-renaming=false
}

for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  if [ $((round % 2)) -eq 1 ]; then
    fresh; quorlin quorlin; quorlin rerun; fresh; aria2 aria2c; fresh; aria2 aria2c_s8_k1m -s 8 -k 1M
  else
    fresh; aria2 aria2c_s8_k1m -s 8 -k 1M; fresh; aria2 aria2c; fresh; quorlin quorlin; quorlin rerun
  fi
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
spread() { sort -n | awk '{a[NR]=$1} END {printf "%.2f %.2f %.2f", a[1], (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2, a[NR]}'; }
echo "a model of 12 files, $((total / 1000000)) MB, over loopback TLS, cap $cap, -j 3 -x 8, $runs rounds"
printf "%-14s %-24s %s\n" contender "seconds min/med/max" "cpu s (median)"
# aria2c_s8_k1m: aria2c with all eight connections on each file and ranges
# of 1 MiB, its most parallel form (beside the issue's -j 3 -x 8).
for name in quorlin aria2c aria2c_s8_k1m rerun; do
  printf "%-14s %-24s %s\n" "$name" "$(awk '{print $1}' "$work/$name.txt" | spread)" "$(awk '{print $2}' "$work/$name.txt" | median)"
done
q=$(awk '{print $1}' "$work/quorlin.txt" | median)
a=$(awk '{print $1}' "$work/aria2c.txt" | median)
k=$(awk '{print $1}' "$work/aria2c_s8_k1m.txt" | median)
awk -v q="$q" -v a="$a" -v k="$k" 'BEGIN {
  printf "quorlin-dl / aria2c -j 3 -x 8: %.3f (goal at most 1.0)\n", q / a
  printf "quorlin-dl / aria2c -j 3 -x 8 -s 8 -k 1M: %.3f\n", q / k }'
