#!/usr/bin/env bash
# Installs the page's npm packages when ui/node_modules does not match
# ui/package-lock.json (npm ci); fast when it does.
set -euo pipefail
cd "$(dirname "$0")/../ui"
mkdir -p node_modules
exec 9>node_modules/.korvel-lock
flock 9
if ! cmp -s package-lock.json node_modules/.korvel-installed-lock 2>/dev/null; then
  echo "Installing the page's packages (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
  mkdir -p node_modules
  cp package-lock.json node_modules/.korvel-installed-lock
fi
