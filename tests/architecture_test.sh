#!/usr/bin/env bash
# The rules of the layout that a reader of ARCHITECTURE.md relies on, checked
# over the sources, so a change that breaks one fails the tests:
#   - a download's status is written in one place, the owner's transition;
#   - only the HTTP folder of the engine includes curl.h;
#   - the front ends (window, quorlin-dl) include no engine internals: of the
#     engine's http/ and transfer/ folders only the plain values and tools
#     named below;
#   - above the engine an address is read once, by read_download_address
#     with the engine's address_rules(): no owner or front end applies the
#     engine's rules for spelling one itself.
# Usage: architecture_test.sh SRC_DIR
set -u
src="${1:?usage: architecture_test.sh SRC_DIR}"
failed=0
complain() {
  echo "$1"
  failed=1
}

writers="$(grep -rnE '(\.|->)status(\.store\(|\.compare_exchange_[a-z]+\(|\s*=[^=])' "$src" --include='*.cpp' --include='*.h' |
  grep -E 'TaskStatus|status\.(store|compare_exchange)' | grep -v "^$src/session/download_state.cpp:")"
[ -z "$writers" ] || complain "a download's status written outside the owner's transition (session/download_state.cpp):
$writers"

curl_users="$(grep -rln '#include <curl/curl.h>' "$src" | grep -v "^$src/downloader/http/")"
[ -z "$curl_users" ] || complain "curl.h included outside downloader/http/:
$curl_users"

allowed='downloader/http/(transfer_options|access_token|parsed_url)\.h|downloader/transfer/(free_space|sha256)\.h'
internals="$(grep -rnE '#include "downloader/(http|transfer)/' "$src/ui" "$src/cli" "$src/main.cpp" 2>/dev/null |
  grep -vE "#include \"($allowed)\"")"
[ -z "$internals" ] || complain "a front end includes engine internals:
$internals"

spellers="$(grep -rnE '(\.|->|::|[[:space:](!])(use_mirror|_get_url_with_mirror|_normalize_url|address_with_mirror|normalize_address)\(' \
  "$src/session" "$src/ui" "$src/cli" --include='*.cpp' --include='*.h')"
[ -z "$spellers" ] || complain "an address spelled above the engine (read it once with read_download_address):
$spellers"

groupers="$(grep -rnE 'DownloadGroup [a-z_]+ *(;|\{)|\.key *= *[^=]' "$src/ui" "$src/cli" --include='*.cpp' --include='*.h')"
[ -z "$groupers" ] || complain "a model's group made by a front end (use model_group and model_member):
$groupers"

exit "$failed"
