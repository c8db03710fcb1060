#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Fast when everything is already there: only missing packages are asked for.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libfaiss-dev libopenblas-dev
  libraw-dev
  libgexiv2-dev libexiv2-dev exiv2
  libheif-dev libdav1d-dev libde265-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libtiff-dev libgif-dev libjxl-dev
  libonig-dev libutf8proc-dev
  libcurl4-openssl-dev
  libsodium-dev zlib1g-dev
  libjemalloc-dev
  libbrotli-dev brotli
  nlohmann-json3-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth dbus-x11 webkit2gtk-driver libxtst-dev
  chromium
  clang-format
  curl python3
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

# The page's npm packages (the machine's Node.js and npm; npm ci when
# ui/node_modules does not match the lock file).
if ! command -v npm >/dev/null 2>&1; then
  echo "Installing: nodejs npm"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
bash "$(dirname "$0")/page-deps.sh"
