#!/usr/bin/env bash
# Lines of the engine and the programs that the fuzz corpora reach:
# fuzz/coverage.sh BUILD [CORPUS-ROOT]. BUILD is a fuzz build configured
# with coverage as well, e.g.
#   cmake -S . -B build-fuzzcov -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#     -DDBMOVE_FUZZ=ON -DDBMOVE_TESTS=OFF \
#     "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
#     -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate && cmake --build build-fuzzcov
# CORPUS-ROOT holds a folder per target (default: build-fuzz/fuzz-corpus,
# what make fuzz has learnt). Prints llvm-cov's summary per file and total.
set -euo pipefail
build=$(cd "${1:?usage: fuzz/coverage.sh BUILD [CORPUS-ROOT]}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
corpora=$(cd "${2:-$root/build-fuzz/fuzz-corpus}" && pwd)
profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
cov=$(command -v llvm-cov || command -v llvm-cov-14)
out="$build/coverage"
rm -rf "$out" && mkdir -p "$out"
objects=()
for t in inspect convert script audit; do
  [ -d "$corpora/$t" ] || continue
  LLVM_PROFILE_FILE="$out/$t.profraw" "$build/bin/fuzz_$t" -runs=0 -close_fd_mask=3 "$corpora/$t" >/dev/null 2>&1
  objects+=(-object "$build/bin/fuzz_$t")
done
"$profdata" merge -sparse "$out"/*.profraw -o "$out/all.profdata"
"$cov" report "${objects[@]:1}" -instr-profile="$out/all.profdata" \
  "$root/platform" "$root/recfile" "$root/btree" "$root/db" "$root/convert" "$root/tools"
