#!/usr/bin/env bash
# make check fails on the compiler's warnings of the normal build, also on
# those of objects that are up to date, and judges an object built without
# a record of its warnings by compiling it again. Shown on a small project
# of its own built with the same launcher and the same check.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > CMakeLists.txt <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(kept CXX)
set(CMAKE_CXX_COMPILER_LAUNCHER $scripts/keep-warnings.sh)
add_compile_options(-Wall)
add_library(kept STATIC clean.cpp warns.cpp)
CMAKE
echo 'int clean() { return 1; }' > clean.cpp
clean_warns='int warns() { return 2; }'
echo "$clean_warns" > warns.cpp
cmake -S . -B out -G Ninja >/dev/null
fail=0
expect() {  # expect <0|1> <what>: the check's status after a build
  local want=$1 what=$2 got=0
  bash "$scripts/check-warnings.sh" out >check.log 2>&1 || got=1
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: the check gave $got, not $want" >&2
    cat check.log >&2
    fail=1
  elif [ "$want" = 1 ] && ! grep -q "warns.cpp.*unused" check.log; then
    echo "FAIL: $what: the check does not show the warning" >&2
    cat check.log >&2
    fail=1
  fi
}
ninja -C out >/dev/null
expect 0 "no warning"
echo 'int warns() { int unused; return 2; }' > warns.cpp
ninja -C out >/dev/null 2>&1
expect 1 "a warning in the object just compiled"
ninja -C out -n | grep -q 'no work to do' || { echo "FAIL: the build is not up to date" >&2; fail=1; }
expect 1 "the same warning in an object that is up to date"
echo "$clean_warns" > warns.cpp
ninja -C out >/dev/null
expect 0 "the warning mended"
# An object without a record (built before the launcher was used).
echo 'int warns() { int unused; return 2; }' > warns.cpp
ninja -C out >/dev/null 2>&1
rm out/CMakeFiles/kept.dir/warns.cpp.o.warnings
expect 1 "an object without a record, compiled again"
exit $fail
