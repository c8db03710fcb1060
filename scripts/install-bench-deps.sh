#!/usr/bin/env bash
# Installs the Debian packages the benchmarks compare against (not needed
# by the build or the tests). Fast when everything is already there.
set -euo pipefail

PACKAGES=(
  libvips-tools  # vipsthumbnail, the reference of bench_export (and vips of bench_export_memory)
  libjpeg-turbo-progs libtiff-tools webp libheif-examples libjxl-tools libraw-bin  # bench_export_memory's references
  python3-torch  # the PyTorch reference of bench_semantic_features
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
