#!/usr/bin/env bash
# Starts, restarts and stops your sentrel daemon where no user service manager runs, and keeps its
# process id in ~/sentrel-serve.pid and its messages in ~/sentrel-serve.log:
#
#   bash tools/serve_by_hand.sh start      start it, wait until it answers, record it
#   bash tools/serve_by_hand.sh restart    end the recorded daemon, start it again, unlock it
#   bash tools/serve_by_hand.sh stop       end the recorded daemon
#
# The daemon that serves you is the one process that holds its lock file (it takes it as it starts
# and keeps it for its whole life), in the home the user database gives you, which is where the
# daemon keeps its files whatever HOME says. The file is known by its device and inode number, as
# stat gives them and lslocks shows them beside each lock: lslocks's paths are spelled otherwise
# (links resolved, a blank written "\x20"). Only a process that holds it is ever signalled.
set -uo pipefail

sentrel=/usr/local/bin/sentrel
pid_file=~/sentrel-serve.pid
log_file=~/sentrel-serve.log
home=$(getent passwd "$(id -u)" | cut -d: -f6)
lock_file=${home:-$HOME}/.sentrel/run/sentrel.lock

# The ids of the processes that hold the lock file. lslocks reads the system's whole list of locks,
# and a read of that list can miss or repeat an entry while other locks come and go: it is read
# again, up to ten times, until it shows a holder.
holders() {
  local lock found
  lock=$(stat -c '%Hd:%Ld %i' "$lock_file" 2>/dev/null) || return 1
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    found=$(lslocks -n -r -o PID,MAJ:MIN,INODE | awk -v lock="$lock" '($2 " " $3) == lock && !seen[$1]++ { print $1 }')
    if [[ -n "$found" ]]; then
      echo "$found"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# holds PID: PID is a process id, and that process holds the lock file.
holds() {
  [[ "$1" =~ ^[0-9]+$ ]] && holders | grep -qx -- "$1"
}

# ends PID: sends PID SIGTERM and waits until it has ended (30 seconds at most).
ends() {
  kill -TERM "$1" && timeout 30 sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 0.2; done' sh "$1"
}

# Starts the daemon in the background and, once it answers, records the one that serves. When
# none comes up, sentrel status says why (the log says more) and the file is left as it was.
start() {
  nohup "$sentrel" serve </dev/null >>"$log_file" 2>&1 &
  timeout 30 sh -c 'until "$2" status >/dev/null 2>&1 || ! kill -0 "$1" 2>/dev/null; do sleep 0.2; done' sh "$!" "$sentrel"
  "$sentrel" status >/dev/null || return
  local serving
  if ! serving=$(holders); then
    echo "the daemon serves, but no process of it holds $lock_file: ~/sentrel-serve.pid not written" >&2
    return 1
  fi
  echo "$serving" >"$pid_file"
}

recorded() { cat "$pid_file" 2>/dev/null; }

case "${1:-}" in
  start)
    start
    ;;
  restart)
    pid=$(recorded)
    if ! { holds "$pid" && ends "$pid"; }; then
      echo "nothing restarted: ~/sentrel-serve.pid ($pid) names no sentrel daemon that serves you, or it did not end" >&2
      exit 1
    fi
    start && "$sentrel" unlock
    ;;
  stop)
    pid=$(recorded)
    if ! holds "$pid"; then
      echo "nothing stopped: ~/sentrel-serve.pid ($pid) names no sentrel daemon that serves you" >&2
      exit 1
    fi
    ends "$pid"
    ;;
  *)
    echo "usage: bash tools/serve_by_hand.sh start|restart|stop" >&2
    exit 2
    ;;
esac
