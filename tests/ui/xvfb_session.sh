# Sourced by the tests that drive the real program under Xvfb: a private X
# server and window manager for the life of the script, a work folder, and
# helpers to wait for the window and for the program's end. Everything
# started is stopped by its process id on exit.

title="Quorlin 模型下载工具"
work="$(mktemp -d /tmp/quorlin-xvfb-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start_session() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$work/display")"
  # A window manager that did not come up leaves close requests unanswered:
  # give it a second chance, then say so instead of timing out later.
  for _ in 1 2; do
    openbox >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
    wmctrl -m >/dev/null 2>&1 && break
  done
  wmctrl -m >/dev/null 2>&1 || { echo "the window manager did not start on $DISPLAY"; return 1; }
  unset QT_QPA_PLATFORM
}

# Prints the id of the program's window once it is mapped and the window
# manager has taken it on (so a close request reaches it); fails after 20 s.
wait_for_window() {
  local window=""
  for _ in $(seq 200); do
    window=$(xdotool search --name "$title" 2>/dev/null | head -1) && [ -n "$window" ] &&
      wmctrl -l | grep -qF "$title" && break
    window=""
    sleep 0.1
  done
  [ -n "$window" ] || return 1
  echo "$window"
}

# Waits up to 10 s for process $1 to end and sets exit_status; empty when it did not end.
wait_for_exit() {
  exit_status=""
  for _ in $(seq 100); do
    if ! kill -0 "$1" 2>/dev/null; then
      set +e; wait "$1"; exit_status=$?; set -e
      return 0
    fi
    sleep 0.1
  done
}
