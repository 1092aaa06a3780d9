#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it into a temporary
# root as dpkg would install it, and checks what a desktop expects: the
# programs run, the menu entry and the software-centre description validate,
# and the dependencies come from dpkg-shlibdeps.
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d /tmp/quorlin-package-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/quorlin-downloader_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { ls "$work/out"; fail "no quorlin-downloader_<version>_amd64.deb"; }
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "quorlin-downloader_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libcurl4 libc6 libqt6svg6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg -x "$deb" "$work/root"
usr="$work/root/usr"
# No display: --version must answer before Qt looks for one.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$usr/bin/quorlin_downloader" --version)
[ "$out" = "quorlin_downloader $version" ] || fail "--version printed '$out'"
[ ! -e "$work/quorlin_downloader_config.json" ] || fail "--version wrote a settings file"

# The package holds exactly what `cmake --install` places under a prefix:
# both programs once the command-line one exists, and the desktop files.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
diff <(cd "$work/prefix" && find . -type f | sort) <(cd "$usr" && find . -type f | sort) ||
  fail "the package and cmake --install differ"
ls "$usr/bin"

desktop-file-validate "$usr/share/applications/co.quorlin.Downloader.desktop"
appstreamcli validate --no-net "$usr/share/metainfo/co.quorlin.Downloader.metainfo.xml"
[ -s "$usr/share/icons/hicolor/scalable/apps/co.quorlin.Downloader.svg" ] || fail "no icon"
grep -q '^Icon=co.quorlin.Downloader$' "$usr/share/applications/co.quorlin.Downloader.desktop"
echo "$(basename "$deb"): installs, runs --version, desktop file and metainfo valid"
