# Sourced by the benchmark scripts after they set $root: the hub's name as
# this build knows it ($hub), and `need_tool` to install what a contender or
# the timing needs.
hub="$(grep -E '^QUORLIN_HUB_HOST:' "$root/build/default/CMakeCache.txt" 2>/dev/null | cut -d= -f2)"
hub="${hub:-quorlin.co}"

need_tool() {  # command debian-package
  command -v "$1" >/dev/null && return 0
  local sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get install -y -qq "$2"
}
