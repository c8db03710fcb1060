#!/usr/bin/env bash
# Fails when the compiler warned about any object of the build folder $1 (by
# default build/), built with scripts/keep-warnings.sh as its launcher, as a
# build with warnings as errors would. An object built without the launcher
# (a folder configured before it was used) has no record: it is compiled
# again once, so that every object is judged by what its compiler said.
set -uo pipefail
build=${1:-build}
cd "$build" || exit 1
objects() { ninja -t targets all | sed -n 's/^\(.*\.o\): [A-Z]*_COMPILER__.*/\1/p'; }
unrecorded=()
while IFS= read -r obj; do
  [ -f "$obj" ] && [ ! -f "$obj.warnings" ] && unrecorded+=("$obj")
done < <(objects)
if [ ${#unrecorded[@]} -gt 0 ]; then
  echo "${#unrecorded[@]} objects have no record of their warnings: compiling them again" >&2
  rm -f "${unrecorded[@]}"
  ninja "${unrecorded[@]}" >/dev/null || exit 1
fi
status=0
while IFS= read -r obj; do
  if grep -q 'warning:' "$obj.warnings" 2>/dev/null; then
    cat "$obj.warnings" >&2
    status=1
  fi
done < <(objects)
[ $status -eq 0 ] || echo "the compiler warned (above): make check fails as a build with warnings as errors would" >&2
exit $status
