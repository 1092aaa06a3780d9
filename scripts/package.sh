#!/usr/bin/env bash
# Builds the Debian package from a release build of its own, without the
# tests: build/package/quorlin-downloader_<version>_amd64.deb. Install it with
#   sudo apt install ./build/package/quorlin-downloader_<version>_amd64.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/package" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/package"
cd "$root/build/package"
cpack -G DEB
ls "$root"/build/package/quorlin-downloader_*_amd64.deb
