#!/usr/bin/env bash
# Benchmarks. First the engine's hot paths (engine_bench, Google Benchmark),
# then whole conversions measured against yardsticks on the same old
# systems, interleaved (run 1 of every program, then run 2, ...), so that
# all programs meet the same state of the machine:
#   dbmove        old -> new, the program itself
#   lowerbound    read, convert, write the data file and three sorted key lists
#   sqlite-early  the same rows into SQLite, three NOCASE indexes filled during the load
#   sqlite-late   the same, indexes built after the load
# Per size and program: the median wall time of the runs, with the user and
# system time and the peak memory (RSS) of that run; then the ratios
# dbmove / yardstick of those medians, the ratio to the lower bound run by
# run, and the cost per 1,000 records.
#
# Usage: bash bench/run.sh [--long] [BIN_DIR]
#   short (make bench): 1,000 and 65,535 records, one run each
#   --long: 1,000, 65,535, 200,000 (3 runs each) and 1,000,000 (one run)
# BENCH_SIZES="N ..." and BENCH_RUNS=R override the sizes and runs (runs at
# 1,000,000 stay one); BENCH_MICRO=0 skips the micro-benchmarks.
set -euo pipefail
long=0
if [ "${1:-}" = "--long" ]; then long=1; shift; fi
bin=$(cd "${1:-build/bin}" && pwd)
for p in engine_bench mksample dbmove lowerbound sqlite_load; do
  [ -x "$bin/$p" ] || { echo "run.sh: $bin/$p is missing (configure with -DDBMOVE_BENCH=ON)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
if [ $long = 1 ]; then sizes=${BENCH_SIZES:-1000 65535 200000 1000000}; runs=${BENCH_RUNS:-3}
else sizes=${BENCH_SIZES:-1000 65535}; runs=${BENCH_RUNS:-1}; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "${BENCH_MICRO:-1}" != 0 ]; then
  echo "== Engine operations"
  "$bin/engine_bench" --benchmark_min_time=$([ $long = 1 ] && echo 0.5 || echo 0.05)
  echo
fi

PROGRAMS="dbmove lowerbound sqlite-early sqlite-late"
# Runs one program on the old system "old" in $work/N; appends
# "N program run wall user sys rss_kB" to $work/results.
measure() {
  local n=$1 prog=$2 run=$3
  local -a cmd
  case $prog in
    dbmove) rm -f new.*; cmd=("$bin/dbmove" old new) ;;
    lowerbound) rm -f low.*; cmd=("$bin/lowerbound" old low) ;;
    sqlite-early) rm -f early.db; cmd=("$bin/sqlite_load" old early.db early) ;;
    sqlite-late) rm -f late.db; cmd=("$bin/sqlite_load" old late.db late) ;;
  esac
  local t0 t1 status=0
  t0=$(date +%s%N)
  /usr/bin/time -f "%U %S %M" -o time.txt "${cmd[@]}" >out.txt 2>err.txt || status=$?
  t1=$(date +%s%N)
  if [ $status -ne 0 ]; then
    echo "run.sh: $prog exited $status on $n records:" >&2
    tail -5 err.txt >&2
    exit 1
  fi
  echo "$n $prog $run $(( (t1 - t0) / 1000 )) $(tail -1 time.txt)" >>"$work/results"
}

for n in $sizes; do
  mkdir "$work/$n"
  cd "$work/$n"
  "$bin/mksample" old -n "$n" --seed 1 >/dev/null
  r=$runs
  [ "$n" -ge 1000000 ] && r=1
  for run in $(seq 1 "$r"); do
    for prog in $PROGRAMS; do measure "$n" "$prog" "$run"; done
  done
  rm -f "$work/$n"/*
  cd "$work"
done

echo "== Whole conversions (wall: median of the runs, in seconds; user, sys and RSS of that run)"
awk -v programs="$PROGRAMS" '
  { key = $1 " " $2; k = ++cnt[key]; wall[key, k] = $4 / 1e6; usr[key, k] = $5; sys[key, k] = $6; rss[key, k] = $7
    if (!($1 in seen)) { seen[$1] = 1; order[++ns] = $1 } }
  function median(key,   n, i, j, t, idx) {
    n = cnt[key]
    for (i = 1; i <= n; i++) idx[i] = i
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
      if (wall[key, idx[j]] < wall[key, idx[i]]) { t = idx[i]; idx[i] = idx[j]; idx[j] = t }
    return idx[int((n + 1) / 2)]
  }
  END {
    np = split(programs, prog, " ")
    printf "%10s  %-13s %5s %9s %8s %8s %9s %12s\n", "records", "program", "runs", "wall s", "user s", "sys s", "RSS MiB", "ms/1000 rec"
    for (s = 1; s <= ns; s++) {
      n = order[s]
      for (p = 1; p <= np; p++) {
        key = n " " prog[p]; m = median(key)
        w[prog[p]] = wall[key, m]
        printf "%10d  %-13s %5d %9.3f %8.2f %8.2f %9.1f %12.4f\n", n, prog[p], cnt[key], wall[key, m], usr[key, m], sys[key, m], rss[key, m] / 1024, wall[key, m] * 1000000 / n
      }
      printf "%10s  ratios: dbmove/lowerbound %.2f   dbmove/sqlite-early %.2f   dbmove/sqlite-late %.2f   dbmove/faster sqlite %.2f\n", "", \
        w["dbmove"] / w["lowerbound"], w["dbmove"] / w["sqlite-early"], w["dbmove"] / w["sqlite-late"], \
        w["dbmove"] / (w["sqlite-early"] < w["sqlite-late"] ? w["sqlite-early"] : w["sqlite-late"])
      # The pair of each run, a minute apart at most: how far the machine moves
      # a ratio from one round to the next.
      if (cnt[n " dbmove"] > 1) {
        line = ""
        for (k = 1; k <= cnt[n " dbmove"]; k++) line = line sprintf(" %.2f", wall[n " dbmove", k] / wall[n " lowerbound", k])
        printf "%10s  dbmove/lowerbound run by run:%s\n", "", line
      }
      cost[n] = w["dbmove"] / n
    }
    if (65535 in cost) for (s = 1; s <= ns; s++)
      printf "dbmove cost per record at %d relative to 65,535: %.2f\n", order[s], cost[order[s]] / cost[65535]
  }' "$work/results"
