#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it into a temporary
# root as dpkg would install it, and checks what a desktop expects: the
# programs run, the menu entry and the software-centre description validate,
# the dependencies come from dpkg-shlibdeps, and lintian finds no error and no
# warning (scripts/install-deps.sh installs it).
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d /tmp/quorlin-package-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/quorlin-downloader_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { ls "$work/out"; fail "no quorlin-downloader_<version>_amd64.deb"; }
version=$(dpkg-deb -f "$deb" Version)
upstream_version=${version%-*}  # without the package's own revision
[ "$(basename "$deb")" = "quorlin-downloader_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libcurl4 libc6 libqt6svg6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg -x "$deb" "$work/root"
usr="$work/root/usr"
# No display: --version must answer before Qt looks for one.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$usr/bin/quorlin_downloader" --version)
[ "$out" = "quorlin_downloader $upstream_version" ] || fail "--version printed '$out'"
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

# Both programs are named where users look, and each has its manual page,
# gzipped without a name or time stamp.
grep -q 'quorlin-dl' <<<"$(dpkg-deb -f "$deb" Description)" || fail "the description does not name quorlin-dl"
grep -q '<binary>quorlin-dl</binary>' "$usr/share/metainfo/co.quorlin.Downloader.metainfo.xml" ||
  fail "the metainfo does not provide quorlin-dl"
for program in quorlin_downloader quorlin-dl; do
  page="$usr/share/man/man1/$program.1.gz"
  [ -s "$page" ] || fail "no manual page for $program"
  [ "$(od -An -tx1 -j3 -N5 "$page" | tr -d ' \n')" = "0000000000" ] || fail "$page keeps a name or time stamp (gzip -9n)"
  grep -q "^\.TH \"\?$program" <<<"$(zcat "$page")" || fail "$page is no manual page of $program"
done
grep -q '默认.*8' <<<"$("$usr/bin/quorlin-dl" --help)" || fail "quorlin-dl --help does not give the default of 8 connections"
doc="$usr/share/doc/quorlin-downloader"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"$(head -1 "$doc/copyright")" ||
  fail "copyright is not machine-readable"
grep -q "^quorlin-downloader ($version)" <<<"$(zcat "$doc/changelog.Debian.gz")" ||
  fail "changelog.Debian.gz does not start with version $version"

# Hardened and stripped, whatever lintian only mentions as information.
for program in quorlin_downloader quorlin-dl; do
  binary="$usr/bin/$program"
  # Read whole before grep -q: a reader cut off early would fail the pipe.
  kind=$(file "$binary")
  headers=$(readelf -lW "$binary")
  dynamic=$(readelf -dW "$binary")
  symbols=$(readelf -sW --dyn-syms "$binary")
  grep -q ', stripped' <<<"$kind" || fail "$program is not stripped"
  grep -q GNU_RELRO <<<"$headers" || fail "$program has no RELRO"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$program is not linked with -z now"
  grep -Eq '__[a-z0-9_]+_chk@' <<<"$symbols" || fail "$program has no fortified calls"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
done

command -v lintian >/dev/null || fail "lintian is missing: bash scripts/install-deps.sh"
lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"
echo "$(basename "$deb"): installs, runs --version, desktop file and metainfo valid, lintian clean"
