#!/bin/sh
# Stand-in install worker for the page's real-window tests. It records each run's arguments and the
# environment the page gave it, and writes the worker's state document for the scenario named in
# STUB_SCENARIO, stepping on only when the test creates the file "go-<step>" in STUB_RECORD_DIR
# (steps "running", "finish" and "exit"). In the scenario "lines" it prints "line N" for each file
# "go-line-N" the test creates, in order, between the steps "running" and "finish".
# It never reads its standard input. It ends as soon as the installer that started it has gone, so
# that it never outlives the test however the test ends (the installer itself ends with the test),
# and it notes its process id in the file "workers" of STUB_RECORD_DIR for the test to see it gone.
set -u
record="$STUB_RECORD_DIR"
installer=$PPID
printf '%s\n' "$$" >>"$record/workers"
state_dir="$HOME/.qvor-core"
boot_time=$(awk '$1 == "btime" { print $2 }' /proc/stat)

{
  printf 'run\n'
  for argument in "$@"; do printf 'arg:%s\n' "$argument"; done
  for name in PATH HOME USER SHELL TMPDIR; do
    eval "value=\${$name-}"
    printf 'env:%s=%s\n' "$name" "$value"
  done
  printf 'end\n'
} >>"$record/runs.txt"

# write_state STATUS PHASE [MEMBERS]: the state document, replaced whole.
write_state() {
  printf '{"schemaVersion":2,"status":"%s","phase":"%s","updatedAt":"2026-12-16T12:00:00Z","workerPid":%s,"workerBootTime":%s%s}' \
    "$1" "$2" "$$" "$boot_time" "${3-}" >"$state_dir/.state.json.new"
  mv "$state_dir/.state.json.new" "$state_dir/state.json"
}

# Whether the installer that started this run still runs: a parent gone, this process is another's.
installer_alive() {
  read -r _ _ _ parent _ </proc/$$/stat
  [ "$parent" = "$installer" ]
}

# Waits for the test's go-ahead; gives up after a minute, or once the installer has gone.
step() {
  tries=0
  while [ ! -e "$record/go-$1" ]; do
    installer_alive || exit 1
    tries=$((tries + 1))
    [ "$tries" -le 600 ] || { echo "no go-ahead for $1" >&2; exit 1; }
    sleep 0.1
  done
}

gates=',"gates":[{"id":"xcode-tools","status":"pass"},{"id":"homebrew-path","status":"fail"},{"id":"custom-gate","status":"pending"}]'
settings="open 'x-apple.systempreferences:com.apple.Software-Update-Settings.extension'"

case "${1-}" in
  --scan)
    # A re-scan of the blocked scenario finds a blocker that asks for a command.
    if [ "$STUB_SCENARIO" = blocked ]; then
      write_state blocked tools "$gates"',"blockedBy":"homebrew-path","headline":"Homebrew is not on PATH","message":"Run this in Terminal.","nextAction":{"command":"eval \"$(/opt/homebrew/bin/brew shellenv)\"","label":"Unused"}'
    fi
    echo "scan done"
    exit 0
    ;;
esac

echo "worker started"
write_state running scan
echo "scanning"
step running
write_state running tools "$gates"
printf 'installing tools\n'
printf 'to the error stream\n' >&2
if [ "$STUB_SCENARIO" = lines ]; then
  line=1
  tries=0
  while [ ! -e "$record/go-finish" ]; do
    installer_alive || exit 1
    tries=$((tries + 1))
    [ "$tries" -le 3000 ] || { echo "no go-ahead for finish" >&2; exit 1; }
    if [ -e "$record/go-line-$line" ]; then
      echo "line $line"
      line=$((line + 1))
    fi
    sleep 0.1
  done
fi
step finish
case "$STUB_SCENARIO" in
  blocked)
    write_state blocked tools "$gates"',"blockedBy":"macos-update","headline":"macOS needs an update","message":"Install the pending update, then check again.","nextAction":{"command":"'"$settings"'","label":"Open Software Update"}'
    ;;
  *)
    write_state complete done ',"proofFiles":["/tmp/proof-1.txt"],"restoreMode":"core-stack"'
    ;;
esac
echo "worker finished"
# Ends only once the page has shown the final state, so that its poll reads that state before the end.
step exit
exit 0
