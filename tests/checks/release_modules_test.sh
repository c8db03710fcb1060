#!/usr/bin/env bash
# A release build loads the program's modules only from beside the
# program: the build folder's path is compiled in for development and test
# builds alone. Shown by the compile commands of a Release configuration of
# this project (configured only, nothing built) and of the build at hand.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
modules_command() {  # modules_command <compile_commands.json>: the command that compiles modules.cpp
  python3 - "$1" <<'PY'
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("src/platform/modules.cpp"):
        print(entry.get("command") or " ".join(entry["arguments"]))
        break
PY
}
cmake -S "$source_dir" -B "$work/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
fail=0
release=$(modules_command "$work/release/compile_commands.json")
dev=$(modules_command "$build_dir/compile_commands.json")
if [ -z "$release" ] || [ -z "$dev" ]; then
  echo "FAIL: no compile command for src/platform/modules.cpp" >&2
  exit 1
fi
if [[ $release == *KORVEL_MODULE_DIR* ]]; then
  echo "FAIL: a release build would load modules from its build folder: $release" >&2
  fail=1
fi
if [[ $dev != *KORVEL_MODULE_DIR=* ]]; then
  echo "FAIL: this test build does not load modules from its build folder: $dev" >&2
  fail=1
fi
exit $fail
