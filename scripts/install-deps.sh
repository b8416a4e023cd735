#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the test peers
# need. The lists live in scripts/deps/*.txt (one package a line, # comments).
# Quick when all are present: apt-get update runs only when something is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# npm packages that tests cross-check against: each tests/npm/*/package.json,
# installed when its node_modules is missing or older than it. A failure
# only makes those tests skip.
if command -v npm >/dev/null 2>&1; then
  for pkg in "$here"/../tests/npm/*/package.json; do
    [ -f "$pkg" ] || continue
    d=$(dirname "$pkg")
    [ "$d/node_modules/.package-lock.json" -nt "$pkg" ] && continue
    echo "install-deps: npm install in ${d#"$here"/../}"
    (cd "$d" && timeout 300 npm install --no-audit --no-fund --silent) || echo "install-deps: npm install in ${d#"$here"/../} failed; the tests that need it skip"
  done
fi
mapfile -t wanted < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
