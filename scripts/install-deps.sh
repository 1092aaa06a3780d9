#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the program and the tests need,
# skipping those already present. Uses sudo when not run as root.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-translations-l10n libqt6svg6 libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libcli11-dev libgtest-dev libgmock-dev libsqlite3-dev libxxhash-dev
  microsocks openssl nginx-light
  xvfb xauth openbox wmctrl xdotool
  fonts-noto-cjk
  dpkg-dev file desktop-file-utils appstream scdoc lintian
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
