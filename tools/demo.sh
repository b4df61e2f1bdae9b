#!/usr/bin/env bash
# The main job on generated data: writes a version-2 sample system, converts
# it with dbmove, and shows both sides.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
records=${DEMO_RECORDS:-3000}
rm -rf demo && mkdir demo && cd demo

echo "== Writing a version-2 sample system 'old' ($records records, 2 indexes, some deleted)"
"$bin/mksample" old -n "$records" --indexes 2 --delete 9
echo
echo "== Converting with: dbmove old new"
"$bin/dbmove" old new
echo
if [ -x "$bin/dbtool" ]; then
  echo "== Both sides"
  "$bin/dbtool" info old | grep '^database'
  "$bin/dbtool" info new | grep '^database'
  echo
  echo "== dbtool check new"
  "$bin/dbtool" check new
  echo
  echo "== dbtool audit old new"
  "$bin/dbtool" audit old new
fi
echo
echo "The systems are in $(pwd)."
