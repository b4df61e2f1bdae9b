#!/usr/bin/env bash
# Benchmarks: the engine operations (engine_bench), then a whole conversion
# of a 65,535-record sample system timed with GNU time (wall time, peak
# memory). Usage: bash bench/run.sh [BIN_DIR]
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
records=${BENCH_RECORDS:-65535}
for p in engine_bench mksample dbmove; do
  [ -x "$bin/$p" ] || { echo "run.sh: $bin/$p is missing (configure with -DDBMOVE_BENCH=ON)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== Engine operations"
"$bin/engine_bench" --benchmark_min_time=0.2

echo
echo "== Whole conversion of $records records (dbmove old new)"
cd "$work"
"$bin/mksample" old -n "$records" --seed 1
status=0
/usr/bin/time -v -o time.txt "$bin/dbmove" old new >out.txt 2>err.txt || status=$?
if [ "$status" -ne 0 ]; then
  echo "run.sh: dbmove exited $status:" >&2
  cat err.txt >&2
  exit 1
fi
lines=$(grep -c '^       transferring - ' out.txt)
wall=$(sed -n 's/^.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.txt)
rss=$(sed -n 's/^.*Maximum resident set size (kbytes): //p' time.txt)
user=$(sed -n 's/^.*User time (seconds): //p' time.txt)
sys=$(sed -n 's/^.*System time (seconds): //p' time.txt)
echo "records transferred: $lines"
echo "wall time:           $wall"
echo "user / system:       ${user} s / ${sys} s"
echo "peak memory (RSS):   ${rss} kB"
echo "new data file:       $(stat -c %s new.dt) bytes"
