#!/usr/bin/env bash
# What the syncs cost a conversion: the same dbmove binary converts one
# sample system RUNS times with its syncs and RUNS times with fsync made a
# no-op (bench/nosync.c, preloaded), interleaved, and the medians of the
# wall, user and system seconds are printed side by side.
# Usage: bash bench/sync_cost.sh [BIN_DIR]   (RECORDS=65535 RUNS=5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-build/bin}" && pwd)
records=${RECORDS:-65535}
runs=${RUNS:-5}
[ -x /usr/bin/time ] || { echo "sync_cost.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/nosync.so" "$here/nosync.c"
cd "$work"
"$bin/mksample" old -n "$records" --seed 1 >/dev/null
for i in $(seq "$runs"); do
  for mode in sync nosync; do
    rm -f new.*
    preload=""
    [ "$mode" = nosync ] && preload="$work/nosync.so"
    LD_PRELOAD="$preload" /usr/bin/time -f "%e %U %S" -o t.txt "$bin/dbmove" old new >/dev/null 2>err.txt ||
      { echo "sync_cost.sh: dbmove failed:" >&2; cat err.txt >&2; exit 1; }
    echo "$mode $(cat t.txt)" >>times.txt
  done
done
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '%-8s %8s %8s %8s   (%s records, median of %s runs)\n' mode wall user sys "$records" "$runs"
for mode in sync nosync; do
  w=$(awk -v m=$mode '$1==m {print $2}' times.txt | median)
  u=$(awk -v m=$mode '$1==m {print $3}' times.txt | median)
  s=$(awk -v m=$mode '$1==m {print $4}' times.txt | median)
  printf '%-8s %8s %8s %8s\n' "$mode" "$w" "$u" "$s"
done
