#!/usr/bin/env bash
# A release build has no test hooks: whatever its environment, it never
# reads KORVEL_TEST_HOOKS, so no /test/ route, held step, update endpoint
# or kill hook of the tests answers in it. Every hook asks one function,
# whose object is compiled here in a Release configuration of this project
# (that object alone) and compared with the one of the build at hand.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
# The variable is read in one place.
readers=$(grep -rl --include='*.cpp' --include='*.hpp' 'KORVEL_TEST_HOOKS"' "$source_dir/src" | sed "s|^$source_dir/||" || true)
if [ "$readers" != "src/base/test_hooks.cpp" ]; then
  echo "FAIL: KORVEL_TEST_HOOKS is read outside src/base/test_hooks.cpp:" $readers >&2
  fail=1
fi
object=src/base/CMakeFiles/korvel_base.dir/test_hooks.cpp.o
cmake -S "$source_dir" -B "$work/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
ninja -C "$work/release" "$object" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
if grep -q KORVEL_TEST_HOOKS "$work/release/$object"; then
  echo "FAIL: a release build reads KORVEL_TEST_HOOKS" >&2
  fail=1
fi
if [ ! -f "$build_dir/$object" ] || ! grep -q KORVEL_TEST_HOOKS "$build_dir/$object"; then
  echo "FAIL: this test build has no test hooks ($build_dir/$object)" >&2
  fail=1
fi
exit $fail
