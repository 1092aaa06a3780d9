#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. The settings
# and event log files are kept in the folder you run this from.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" --preset default >/dev/null
cmake --build "$root/build/default" --target quorlin_downloader
exec "$root/build/default/src/quorlin_downloader"
