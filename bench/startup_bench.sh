#!/usr/bin/env bash
# Start-up cost of whole sentrel commands, measured in one run as alternating pairs of whole
# processes: `sentrel status` against a running daemon beside `ssh-add -l` against a fresh
# ssh-agent holding one key, and `sentrel help` beside /bin/true. Each process's CPU time (user
# plus system) is the kernel's accounting of the finished child, read by build/bench/child_cpu.
#
# What it showed, 150 pairs on 8 cores, `sentrel status` beside `ssh-add -l`: 1.20x for the build
# before the hardened one, 1.21x for the hardened build, 1.04x once ICU, libacl, libuuid and
# libbsd were loaded only by the commands that call them (status then maps libcrypto and the C
# and C++ run-time libraries alone). Linking the C++ library statically on top of that gave 1.01x
# beside 1.03x in one run, within the noise, for an image of 826,944 bytes instead of 293,760,
# which every command hashes at its start and both sides of every request read: not kept.
#
# Usage (as root, after bash tools/build.sh): bash bench/startup_bench.sh [pairs]   (default 60)
# The daemon and the agent run as root in a private mount namespace with a tmpfs over root's
# home, so nothing on the machine changes; everything goes when the script ends.
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sentrel=$root/build/sentrel/sentrel
child_cpu=$root/build/bench/child_cpu
trap 'echo "startup_bench: failed (exit $?): $BASH_COMMAND" >&2' ERR

if [[ "${1:-}" != --inside ]]; then
  pairs=${1:-60}
  if [[ ! "$pairs" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: startup_bench.sh [pairs]   (pairs: a whole number of at least 1, default 60)" >&2
    exit 2
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "startup_bench: run it as root (it makes a private mount namespace)" >&2
    exit 2
  fi
  for program in "$sentrel" "$child_cpu"; do
    if [[ ! -x "$program" ]]; then
      echo "startup_bench: $program is missing: build first (bash tools/build.sh)" >&2
      exit 2
    fi
  done
  for program in ssh-agent ssh-keygen ssh-add; do
    if ! command -v "$program" >/dev/null; then
      echo "startup_bench: $program is missing: run tools/install-deps.sh (package openssh-client)" >&2
      exit 2
    fi
  done
  exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}" --inside "$pairs"
fi

# Inside the private namespace, as root. The broker takes the home from the user database, not
# from $HOME, so the tmpfs goes over root's home as that database gives it.
pairs=$2
home=$(getent passwd 0 | cut -d: -f6)
mount -t tmpfs -o mode=0700 startup-bench "$home"
work=$home/bench
mkdir -m 0700 "$work"

daemon=
agent=
stop_helpers() {
  for pid in $daemon $agent; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_helpers EXIT

# wait_for_socket PATH PID NAME: up to 30 s, for a busy machine; a helper that dies is an error.
wait_for_socket() {
  for _ in $(seq 300); do
    [[ -S "$1" ]] && return 0
    if ! kill -0 "$2" 2>/dev/null; then
      echo "startup_bench: $3 ended before its socket $1 appeared" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "startup_bench: $3's socket $1 did not appear within 30 s" >&2
  return 1
}

# Every measured process gets the same small environment.
clean_env=(env -i PATH=/usr/bin:/bin HOME="$home" USER=root LOGNAME=root LANG=C.UTF-8
  SSH_AUTH_SOCK="$work/agent.sock")

# Started directly (not through a function), so that $! is the program itself.
"${clean_env[@]}" "$sentrel" serve >"$work/serve.log" 2>&1 &
daemon=$!
wait_for_socket "$home/.sentrel/run/sentrel.sock" "$daemon" "sentrel serve" || {
  cat "$work/serve.log" >&2
  exit 1
}

"${clean_env[@]}" ssh-agent -D -a "$work/agent.sock" >/dev/null 2>"$work/agent.log" &
agent=$!
wait_for_socket "$work/agent.sock" "$agent" "ssh-agent" || {
  cat "$work/agent.log" >&2
  exit 1
}
ssh-keygen -q -t ed25519 -N '' -C startup-bench -f "$work/id_ed25519"
"${clean_env[@]}" ssh-add -q "$work/id_ed25519"

# measure COMMAND...: the CPU microseconds of one whole run; a run that fails stops the benchmark.
measure() { "${clean_env[@]}" "$child_cpu" "$@"; }

# Both sides of each comparison, in turn: A then B in odd pairs, B then A in even ones. One run of
# each first, so that the first pair does not pay for filling the page cache.
status_a=("$sentrel" status)
status_b=(ssh-add -l)
help_a=("$sentrel" help)
help_b=(/bin/true)
for command in status_a status_b help_a help_b; do
  declare -n argv=$command
  measure "${argv[@]}" >/dev/null
  unset -n argv
done
: >"$work/status.pairs"
: >"$work/help.pairs"
for ((pair = 1; pair <= pairs; pair++)); do
  if ((pair % 2)); then
    a=$(measure "${status_a[@]}"); b=$(measure "${status_b[@]}")
    echo "$a $b" >>"$work/status.pairs"
    a=$(measure "${help_a[@]}"); b=$(measure "${help_b[@]}")
    echo "$a $b" >>"$work/help.pairs"
  else
    b=$(measure "${status_b[@]}"); a=$(measure "${status_a[@]}")
    echo "$a $b" >>"$work/status.pairs"
    b=$(measure "${help_b[@]}"); a=$(measure "${help_a[@]}")
    echo "$a $b" >>"$work/help.pairs"
  fi
done

# median: of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# summarise LABEL FILE: the median, lowest and highest of the pairs' ratios A/B, and the median
# CPU time of each side.
summarise() {
  if awk '$2 == 0 { found = 1 } END { exit !found }' "$2"; then
    echo "startup_bench: $1: a run was accounted no CPU time at all, so no ratio can be taken" >&2
    return 1
  fi
  local ratios
  ratios=$(awk '{ printf "%.6f\n", $1 / $2 }' "$2" | sort -g)
  printf '%s: median ratio %.2f (range %.2f to %.2f) over %d pairs; medians %.2f ms and %.2f ms CPU\n' \
    "$1" "$(median <<<"$ratios")" "$(head -n 1 <<<"$ratios")" "$(tail -n 1 <<<"$ratios")" \
    "$(wc -l <"$2")" \
    "$(awk '{ print $1 / 1000 }' "$2" | median)" "$(awk '{ print $2 / 1000 }' "$2" | median)"
}

summarise "sentrel status / ssh-add -l" "$work/status.pairs"
summarise "sentrel help / /bin/true" "$work/help.pairs"
echo "(target: status at most 1.3x ssh-add -l)"
