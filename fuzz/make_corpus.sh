#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into fuzz/corpus/ from real
# files made by mksample and dbtool run: fuzz/make_corpus.sh BIN (the folder
# of a normal build's programs, e.g. build/bin). The seeds are committed;
# run this again only when the file formats or the targets' input layout
# change.
set -euo pipefail
bin=$(cd "${1:?usage: fuzz/make_corpus.sh BIN}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# One file of a joined input: its 4-byte little-endian length, then its
# bytes; an absent file is the length ffffffff alone (see fuzz/harness.h).
part() {
  if [ -e "$1" ]; then
    local n
    n=$(stat -c %s "$1")
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))"
    cat "$1"
  else
    printf '\xff\xff\xff\xff'
  fi
}
# A database for the inspect target: selector byte, then BASE.dt and
# BASE.nx0 .. BASE.nx4.
inspect_seed() {  # OUT SELECTOR BASE
  { printf "$(printf '\\x%02x' "$2")"; for f in "$3.dt" "$3.nx0" "$3.nx1" "$3.nx2" "$3.nx3" "$3.nx4"; do part "$f"; done; } >"$1"
}
# An old system for the convert target: BASE.hdr, BASE.dt, BASE.nx0 ..
convert_seed() {  # OUT BASE
  { for f in "$2.hdr" "$2.dt" "$2.nx0" "$2.nx1" "$2.nx2" "$2.nx3" "$2.nx4"; do part "$f"; done; } >"$1"
}
run() { "$bin/dbtool" run "$@" >/dev/null; }

rm -f "$here"/corpus/inspect/* "$here"/corpus/convert/* "$here"/corpus/script/* "$here"/corpus/audit/*
mkdir -p "$here"/corpus/{inspect,convert,script,audit}

# Scripts: the seeds of the script target, and the makers of the databases.
cat >"$here/corpus/script/people" <<'S'
# people: surname at 0 (8 bytes), first name at 8 (8 bytes)
create people 24 0 0:8 8:8
open people
add 1 0=smith 8=anna
add 1 0=jones 8=carl
add 1 "0=de la" 8=bob 16=x:0102
count 1
first 1
next 1
show 1 0 18
find 1 0=JONES
setinx 1 1
first 1
findinx 1 1 carl 0
update 1 0=smith 8=Anne
delete 1
status
close 1
S
{
  echo "create dup 20 1 0:6 6:4 10:2"
  echo "open dup"
  for i in $(seq 1 40); do echo "add 1 0=k$((i % 7)) 6=x$((i % 3)) 10=x:$(printf '%02x' $i)00"; done
  echo "setinx 1 2"; echo "last 1"; echo "prev 1"; echo "prev 1"; echo "delete 1"
  echo "goto 1 9"; echo "delete 1"; echo "goto 1 12"; echo "delete 1"
  echo "seek 1 10=x:1400"; echo "findinx 1 0 K3 0"; echo "findinx 1 1 x1 11"
  echo "addinx 1 14 3 1"; echo "delinx 1 0"; echo "sync 1"; echo "count 1"; echo "close 1"
} >"$here/corpus/script/dups"
{
  echo "create tree 12 0 0:4 4:8"
  echo "open tree"
  for i in $(seq 1 120); do echo "add 1 0=$((i * 37 % 1000)) \"4=v \\x$(printf '%02x' $((i % 200 + 32)))\""; done
  for i in $(seq 2 4 120); do echo "goto 1 $i"; echo "delete 1"; done
  echo "first 1"; echo "next 1"; echo "last 1"; echo "close 1"
} >"$here/corpus/script/tree"
cat >"$here/corpus/script/crash" <<'S'
create c 16 1 0:5 -1:0
open c
add 1 0=abc 5=x:ff
add 1 0=ABC
sync 1
add 1 0=zz
abort
S
cat >"$here/corpus/script/malformed" <<'S'
create m 8 0 0:8
open m
open m
add 2 0=x
update 1 "0=a\"b"
show 1 0 9
S

# Databases for the inspect target.
run "$here/corpus/script/people"
run "$here/corpus/script/dups"
run "$here/corpus/script/tree"
run "$here/corpus/script/crash" || true
"$bin/mksample" small -n 3 --indexes 3 >/dev/null 2>&1
inspect_seed "$here/corpus/inspect/people-info" 0 people
inspect_seed "$here/corpus/inspect/people-dump" 6 people
inspect_seed "$here/corpus/inspect/dup-check" 2 dup
inspect_seed "$here/corpus/inspect/dup-keys1" 4 dup
inspect_seed "$here/corpus/inspect/tree-json" 8 tree
inspect_seed "$here/corpus/inspect/tree-hex" 9 tree
inspect_seed "$here/corpus/inspect/crashed-check" 2 c
inspect_seed "$here/corpus/inspect/sample-reverse" 7 small

# Old systems for the convert target.
# Each is made under the name the target gives it, "old", as a real
# system's headers name its own files.
# The audit target's seeds are the same systems with their conversions:
# selector byte, then old.hdr .. old.nx2 and new.hdr .. new.nx2.
audit_seed() {  # OUT SELECTOR
  { printf "$(printf '\\x%02x' "$2")"
    for f in old.hdr old.dt old.nx0 old.nx1 old.nx2 new.hdr new.dt new.nx0 new.nx1 new.nx2; do part "$f"; done; } >"$1"
}
old_seed() {  # NAME MKSAMPLE-ARGS...
  local name=$1
  shift
  mkdir "$work/sys"
  (cd "$work/sys" && "$bin/mksample" old "$@" >/dev/null 2>&1 && convert_seed "$here/corpus/convert/$name" old &&
     "$bin/dbmove" old new >/dev/null 2>&1 && audit_seed "$here/corpus/audit/$name" $((${#name} & 1)))
  rm -rf "$work/sys"
}
old_seed one -n 1 --indexes 1
old_seed three-deleted -n 4 --indexes 3 --seed 7 --delete 2
old_seed dups -n 6 --indexes 2 --seed 3
# Seeds with a fault (see FzFault in fuzz/harness.h): four bytes after the
# files (after "#!" at the start of a script): the kind, the first failing
# call less one (16 bits), bit 0 of the last for "every call from then on".
fault_bytes() {  # KIND NTH FROM-THEN-ON
  local n=$(($2 - 1))
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' "$1" $((n & 255)) $((n >> 8)) "$3")"
}
fault_seed() {  # TARGET SEED KIND NTH FROM-THEN-ON
  { cat "$here/corpus/$1/$2"; fault_bytes "$3" "$4" "$5"; } >"$here/corpus/$1/$2-fault$3-$4"
}
script_fault_seed() {  # SEED KIND NTH FROM-THEN-ON
  { printf '#!'; fault_bytes "$2" "$3" "$4"; printf '\n'; cat "$here/corpus/script/$1"; } \
    >"$here/corpus/script/$1-fault$2-$3"
}
# Kinds: 0 open, 1 read, 2 write, 3 seek, 4 close, 5 remove, 6 rename,
# 7 allocation, 8 sync, 9 truncation, 10 short read, 11 short write, 12 disk.
for t in convert audit; do
  fault_seed $t three-deleted 2 6 0
  fault_seed $t three-deleted 8 2 0
  fault_seed $t dups 1 9 1
  fault_seed $t dups 12 40 0
done
fault_seed inspect dup-check 1 4 0
fault_seed inspect tree-json 10 7 0
fault_seed inspect people-dump 0 3 1
script_fault_seed dups 2 30 0
script_fault_seed dups 8 3 0
script_fault_seed people 12 20 0
script_fault_seed tree 11 50 1
script_fault_seed crash 0 2 0

ls -l "$here"/corpus/*
