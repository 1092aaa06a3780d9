#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. The settings
# and event log files are kept in the folder you run this from. Without a
# display it builds the command-line program instead and says how to use it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" --preset default >/dev/null
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  if ! log="$(cmake --build "$root/build/default" --target quorlin-dl 2>&1)"; then
    echo "$log" >&2
    exit 1
  fi
  echo "没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置），无法打开窗口；请改用命令行版: $root/build/default/src/cli/quorlin-dl 地址（--help 查看用法）" >&2
  exit 1
fi
cmake --build "$root/build/default" --target quorlin_downloader
exec "$root/build/default/src/quorlin_downloader"
