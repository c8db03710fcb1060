#!/usr/bin/env bash
# Checks that each folder of src/ includes only itself and the folders below
# it; every include that reaches upward is named, and the check fails. (The
# build checks the same for the libraries' links: src/CMakeLists.txt.)
set -euo pipefail
cd "$(dirname "$0")/../src"
declare -A may=(
  [utils]="utils"
  [base]="utils base"
  # The export library in image_helpers/ reads the catalog.
  [image_helpers]="utils base image_helpers db"
  [fs_helpers]="utils base image_helpers fs_helpers"
  [db]="utils base fs_helpers db"
  # Indexing (its own library in semantic_search/) reads the catalog.
  [semantic_search]="utils base image_helpers fs_helpers db semantic_search"
  [thumbnail_generator]="utils base image_helpers fs_helpers db thumbnail_generator"
  [intake]="utils base image_helpers fs_helpers db intake"
  [ingest]="utils base image_helpers fs_helpers db intake ingest"
  [platform]="utils base platform"
  [main]="utils base image_helpers fs_helpers db semantic_search thumbnail_generator intake ingest platform main"
)
status=0
for dir in */; do
  dir=${dir%/}
  if [ -z "${may[$dir]+set}" ]; then
    echo "src/$dir: a folder that scripts/check-layers.sh does not place" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    file=${line%%:*}
    [[ $line =~ \#include\ \"([a-z_]+)/ ]] || continue
    target=${BASH_REMATCH[1]}
    if [[ " ${may[$dir]} " != *" $target "* ]]; then
      echo "src/$file includes $target/, which is above $dir/" >&2
      status=1
    fi
  done < <(grep -rHE '^#include "[a-z_]+/' "$dir" || true)
done
exit $status
