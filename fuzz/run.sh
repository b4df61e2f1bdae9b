#!/usr/bin/env bash
# Runs each fuzz target for a fixed time: fuzz/run.sh BUILD SECONDS [TARGET...]
# (targets: inspect convert script audit; default all). The seeds of
# fuzz/corpus/TARGET are copied into BUILD/fuzz-corpus/TARGET, which keeps
# what the fuzzer learns from run to run; a crash, sanitizer report or
# broken promise is saved under BUILD/fuzz-findings/TARGET/ and makes the
# script exit 1. The last line per target gives its executions.
set -uo pipefail
build=${1:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}
shift 2
build=$(cd "$build" && pwd)  # the targets work in a folder of their own
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(inspect convert script audit)
here=$(cd "$(dirname "$0")" && pwd)

# Longest input per target: a few records of the largest kind.
declare -A maxlen=([inspect]=16384 [convert]=32768 [script]=4096 [audit]=65536)

failed=0
for t in "${targets[@]}"; do
  bin="$build/bin/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is not built" >&2
    exit 2
  fi
  corpus="$build/fuzz-corpus/$t"
  findings="$build/fuzz-findings/$t"
  mkdir -p "$corpus" "$findings"
  cp -n "$here/corpus/$t/"* "$corpus/" 2>/dev/null || true
  log="$build/fuzz-$t.log"
  # -close_fd_mask=3 keeps the programs' own output out of the log; the
  # fuzzer's and the sanitizers' reports still reach it.
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -max_len="${maxlen[$t]:-8192}" -timeout=30 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1
  status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  units=$(ls "$corpus" | wc -l)
  if [ $status -ne 0 ]; then
    failed=1
    echo "fuzz: $t FAILED (status $status), findings in $findings/, log $log" >&2
    grep -E "ERROR|runtime error|promise broken|SUMMARY|deadly|==[0-9]+==" "$log" | head -20 >&2
  fi
  echo "fuzz $t: ${execs:-?} executions in ${seconds} s, $units corpus inputs, status $status"
done
exit $failed
