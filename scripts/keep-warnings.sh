#!/usr/bin/env bash
# Compiler launcher of the normal build (build/): runs the compile it is
# given, shows what the compiler said as usual, and keeps it beside the
# object as <object>.warnings. make check reads these files, so that the
# warnings of objects that are already up to date fail it too, without a
# second build with warnings as errors. A launcher given after this one
# (ccache) runs as part of the compile.
obj=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && obj=$arg
  prev=$arg
done
[ -n "$obj" ] || exec "$@"
"$@" 2>"$obj.warnings.new"
status=$?
cat "$obj.warnings.new" >&2
mv -f "$obj.warnings.new" "$obj.warnings"
exit $status
