#!/usr/bin/env bash
# Long lists and large models, where what a program does per file must not
# grow with the list. Two parts, loopback nginx with TLS:
#  1. lists of 5,000, 20,000 and 50,000 small files (1-4 KiB), fetched with
#     -i LIST -j 8 by quorlin-dl and by aria2c, the two alternating within
#     each round: wall seconds, CPU seconds (user + system), CPU per file
#     and peak RSS, as min / median / max over the rounds;
#  2. a model whose listing names 10,000 files: quorlin-dl --dry-run before
#     and after the download, and the rerun of the finished model.
#   bash bench/run_scale_bench.sh [rounds=3] [sizes="5000 20000 50000"] [QUORLIN_DL]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-3}"
sizes="${2:-5000 20000 50000}"
quorlin_dl="${3:-$root/build/default/src/cli/quorlin-dl}"
source "$root/bench/bench_common.sh"

need_tool /usr/bin/time time
need_tool aria2c aria2
[ $# -ge 3 ] || cmake --build "$root/build/default" --target quorlin-dl >/dev/null

work="$(mktemp -d /tmp/quorlin-scale-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
trap cleanup EXIT

largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done
commit=0123456789abcdef0123456789abcdef01234567
# The same bytes every time, so that builds compare.
python3 - "$work/www" "$largest" "$commit" <<'PY'
import hashlib, json, os, random, sys
www, largest, commit = sys.argv[1], int(sys.argv[2]), sys.argv[3]
random.seed(27)
os.makedirs(f"{www}/m/files", exist_ok=True)
for i in range(largest):
    with open(f"{www}/m/files/f{i:05d}.bin", "wb") as f:
        f.write(random.randbytes(1024 + random.randint(0, 3072)))
# A model of 10,000 files in ten folders; one in ten states its SHA-256.
model = f"{www}/org/big/resolve/{commit}"
files = []
for i in range(10000):
    path = f"part{i // 1000}/shard-{i:05d}.json"
    os.makedirs(os.path.dirname(f"{model}/{path}"), exist_ok=True)
    data = random.randbytes(200 + random.randint(0, 2000))
    with open(f"{model}/{path}", "wb") as f:
        f.write(data)
    files.append({"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest() if i % 10 == 0 else None})
os.makedirs(f"{www}/api/models/org", exist_ok=True)
with open(f"{www}/api/models/org/big", "w") as f:
    json.dump({"id": "org/big", "revision": "main", "commit": commit, "files": files}, f)
PY
chmod -R a+rX "$work/www"
start_nginx "DNS:$hub,IP:127.0.0.1" 1024 "    default_type application/json;" m/files/f00000.bin
cat /etc/ssl/certs/ca-certificates.crt "$work/cert.pem" > "$work/trust.pem"
for n in $sizes; do
  for i in $(seq 0 $((n - 1))); do printf "https://%s/m/files/f%05d.bin\n" "$hub" "$i"; done > "$work/quorlin.$n"
  sed "s|https://$hub/|https://127.0.0.1:$port/|" "$work/quorlin.$n" > "$work/aria2.$n"
done

# Each run appends "seconds cpu_seconds peak_kb user_seconds system_seconds"
# to $work/NAME.N.txt and must leave every file complete (counted, and one in
# 997 compared).
timed() {  # name n command...
  local name="$1" n="$2"; shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" </dev/null >/dev/null 2>"$work/$name.err" ||
    { echo "$name ($n) failed:"; tail -5 "$work/$name.err"; exit 1; }
  awk '{print $1, $2 + $3, $4, $2, $3}' "$work/time.txt" >> "$work/$name.$n.txt"
  [ "$(find "$out" -type f -name '*.bin' | wc -l)" -eq "$n" ] || { echo "$name ($n): files missing"; exit 1; }
  for i in $(seq 0 997 $((n - 1))); do
    f=$(printf "f%05d.bin" "$i")
    cmp -s "$work/www/m/files/$f" "$out/$f" || { echo "$name ($n): $f differs"; exit 1; }
  done
}
# A fresh output folder and working directory (settings, ledger, log) each
# run, so no run finds the files of the last. Nothing is deleted until the
# end: ext4 passes over inodes freed in the last minutes when it places new
# ones, and whichever contender ran right after a deletion of 50,000 files
# would pay for it in system time.
run_number=0
fresh() {
  run_number=$((run_number + 1))
  out="$work/out.$run_number"
  rundir="$work/run.$run_number"
  mkdir -p "$out" "$rundir"
  sync
}
quorlin() {  # n
  fresh
  (cd "$rundir" && timed quorlin "$1" "$quorlin_dl" -q -i "$work/quorlin.$1" -j 8 -d "$out" \
    --test-connect-to "$hub:443:127.0.0.1:$port" --test-ca-file "$work/trust.pem")
}
aria2() {  # n
  fresh
  (cd "$rundir" && timed aria2c "$1" aria2c -q -i "$work/aria2.$1" -j 8 -d "$out" \
    --ca-certificate="$work/trust.pem" --allow-overwrite=true --auto-file-renaming=false)
}

for round in $(seq "$rounds"); do
  for n in $sizes; do
    echo "round $round of $rounds, $n files" >&2
    if [ $((round % 2)) -eq 1 ]; then quorlin "$n"; aria2 "$n"; else aria2 "$n"; quorlin "$n"; fi
  done
done

# min / median / max of column $1 of a file
stats() {
  awk -v c="$1" '{print $c}' "$2" | sort -g | awk '{a[NR]=$1} END {
    m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%s / %s / %s", a[1], m, a[NR]}'
}
per_file() {  # file n [column]: that column (cpu) divided by n, in ms
  awk -v n="$2" -v c="${3:-2}" '{printf "%.3f\n", $c * 1000 / n}' "$1" | sort -g | awk '{a[NR]=$1} END {
    m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%.2f / %.2f / %.2f", a[1], m, a[NR]}'
}
echo
echo "lists of small files (1-4 KiB) over loopback TLS, -j 8, $rounds rounds, min / median / max"
printf "%-8s %6s  %-22s %-22s %-19s %-19s %-19s %-20s\n" client files "wall s" "cpu s" "cpu ms a file" \
  "user ms a file" "system ms a file" "peak RSS MB"
for n in $sizes; do
  for name in quorlin aria2c; do
    f="$work/$name.$n.txt"
    awk '{printf "%s %s %.1f\n", $1, $2, $3 / 1024}' "$f" > "$work/mb.txt"
    rss=$(stats 3 "$work/mb.txt")
    printf "%-8s %6s  %-22s %-22s %-19s %-19s %-19s %-20s\n" "$name" "$n" "$(stats 1 "$f")" "$(stats 2 "$f")" \
      "$(per_file "$f" "$n")" "$(per_file "$f" "$n" 4)" "$(per_file "$f" "$n" 5)" "$rss"
  done
done

# Part 2: a model of 10,000 files.
mkdir -p "$work/model" && rm -rf "$work/model"/* && mkdir -p "$work/model/run" "$work/model/out"
model=(env -C "$work/model/run" "$quorlin_dl" -q -m org/big -j 8 -d "$work/model/out"
       --test-connect-to "$hub:443:127.0.0.1:$port" --test-ca-file "$work/trust.pem")
dry=(env -C "$work/model/run" "$quorlin_dl" --dry-run -m org/big -d "$work/model/out"
     --test-connect-to "$hub:443:127.0.0.1:$port" --test-ca-file "$work/trust.pem")
once() {  # name command...
  local name="$1"; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" </dev/null >/dev/null 2>"$work/$name.err" ||
    { echo "$name failed:"; tail -5 "$work/$name.err"; exit 1; }
  awk '{print $1, $2 + $3, $4}' "$work/time.txt" >> "$work/$name.txt"
}
for round in $(seq "$rounds"); do
  echo "round $round of $rounds, the 10,000-file model" >&2
  rm -rf "$work/model/out" "$work/model/run" && mkdir -p "$work/model/out" "$work/model/run"
  once dry_fresh "${dry[@]}"
  once first "${model[@]}"
  [ "$(find "$work/model/out" -type f | wc -l)" -eq 10000 ] || { echo "the model is not complete"; exit 1; }
  once dry_done "${dry[@]}"
  once rerun "${model[@]}"
done
echo
echo "a model whose listing names 10,000 files (1.2 MB in all), $rounds rounds, min / median / max"
printf "%-34s %-22s %-22s %-20s\n" "quorlin-dl" "wall s" "cpu s" "peak RSS MB"
for name in dry_fresh first dry_done rerun; do
  case $name in
    dry_fresh) what="--dry-run, nothing on disk" ;;
    first) what="download, -j 8" ;;
    dry_done) what="--dry-run of the finished model" ;;
    rerun) what="rerun of the finished model" ;;
  esac
  awk '{printf "%s %s %.1f\n", $1, $2, $3 / 1024}' "$work/$name.txt" > "$work/$name.mb"
  printf "%-34s %-22s %-22s %-20s\n" "$what" "$(stats 1 "$work/$name.mb")" "$(stats 2 "$work/$name.mb")" \
    "$(stats 3 "$work/$name.mb")"
done
