#!/usr/bin/env bash
# A rerun of a list whose files are all finished: every file is the
# program's own (the ledger has no cap), so each is only asked whether it is
# current (a range past its end) and nothing is fetched. N small files from
# loopback nginx with TLS, fetched once with -i LIST -j 8, then the same
# command timed several times; figures are medians of wall seconds and CPU
# seconds (user + system), and CPU per file.
#   bash bench/run_rerun_bench.sh [files=1000] [runs=5] [QUORLIN_DL]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
files="${1:-1000}"
runs="${2:-5}"
quorlin_dl="${3:-$root/build/default/src/cli/quorlin-dl}"
source "$root/bench/bench_common.sh"

need_tool /usr/bin/time time
[ $# -ge 3 ] || cmake --build "$root/build/default" --target quorlin-dl >/dev/null

work="$(mktemp -d /tmp/quorlin-rerun-XXXXXX)"
chmod 755 "$work"
source "$root/bench/loopback_nginx.sh"
trap cleanup EXIT

mkdir -p "$work/www/m/files" "$work/run"
for i in $(seq -w 1 "$files"); do head -c $((1024 + 10#$i)) /dev/urandom > "$work/www/m/files/f$i.bin"; done
chmod -R a+rX "$work/www"
start_nginx "DNS:$hub,IP:127.0.0.1" 512 "" m/files/f$(printf "%0${#files}d" 1).bin
cat /etc/ssl/certs/ca-certificates.crt "$work/cert.pem" > "$work/trust.pem"
for f in "$work"/www/m/files/*.bin; do echo "https://$hub/m/files/$(basename "$f")"; done > "$work/list"

# quorlin-dl keeps its settings and ledger in its working directory.
dl=(env -C "$work/run" "$quorlin_dl" -q -i "$work/list" -j 8 -d "$work/out"
    --test-connect-to "$hub:443:127.0.0.1:$port" --test-ca-file "$work/trust.pem")
"${dl[@]}" </dev/null >/dev/null 2>"$work/first.err" || { echo "the first run failed:"; cat "$work/first.err"; exit 1; }
diff -rq "$work/www/m/files" "$work/out" >/dev/null || { echo "the files differ from the sources"; exit 1; }
for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "${dl[@]}" </dev/null >/dev/null 2>"$work/rerun.err" ||
    { echo "a rerun failed:"; cat "$work/rerun.err"; exit 1; }
  awk '{print $1, $2 + $3}' "$work/time.txt" >> "$work/rerun.txt"
done
diff -rq "$work/www/m/files" "$work/out" >/dev/null || { echo "a rerun changed the files"; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
s=$(awk '{print $1}' "$work/rerun.txt" | median)
c=$(awk '{print $2}' "$work/rerun.txt" | median)
awk -v s="$s" -v c="$c" -v f="$files" -v r="$runs" \
  'BEGIN {printf "rerun of %d finished files, -j 8, median of %d runs: %.2f s, cpu %.2f s, %.2f ms of cpu a file\n", f, r, s, c, c * 1000 / f}'
