#!/usr/bin/env bash
# What a change costs, measured in one run: this tree's build beside another tree's build of the
# project (the same code before the change), round after round. For each figure it prints the
# median for each build and their ratio, this build over the other:
#   - the daemon's CPU per "status" and per "get": each tree's build/bench/request_bench in turn,
#     the order alternating by round, their p50s; the ratio is that of the medians over rounds;
#   - the CPU of a whole `sentrel status`, each build's against a daemon of its own build (each
#     daemon in a private mount namespace with a tmpfs over root's home), in alternating pairs
#     (200 a round), read by build/bench/child_cpu; here the ratio is the median of the pairs'.
#
# What it showed for the wiping of every secret from the daemon's memory (wiping allocation
# functions, a stack wipe after each connection and after each op start, the token's pages
# locked), beside the commit before it, 5 rounds on 8 cores: daemon CPU per status 0.94x, per
# get 0.91x, whole status 1.05x (the wipe of the own image's buffer as it grew, chunk by
# chunk); with that buffer read at its full length at once: 0.96x, 0.89x and 0.92x.
#
# What it showed for the hardened build (stack protector, stack clash and control-flow
# protection, fortified calls, bound at start with read-only relocations), beside the commit
# before it, 5 rounds on 8 cores: daemon CPU per status 0.99x, per get 0.98x, whole status 1.00x;
# the image 289,664 bytes beside 270,792 (its code 1.06x that of the same code unhardened). With
# the broker's code also compiled with -ftrivial-auto-var-init=zero and
# -fzero-call-used-regs=used-gpr, beside the hardened build: 1.02x, 0.98x and 1.00x, the image
# 1.03x; only the first flag was kept. With it, and with ICU, libacl, libuuid and libbsd loaded
# only by the commands that call them, beside the hardened build: 0.98x, 0.96x and 0.87x (a
# client maps five shared libraries beside the loader instead of eleven), the image 293,760 bytes
# (1.01x); beside the build before the hardening: 1.00x, 0.96x and 0.86x.
#
# Usage (as root, after both trees are built, each with bash tools/build.sh; nothing on the
# machine changes):
#   bash bench/compare_builds.sh OTHER_TREE [rounds]   (rounds: default 5)
set -Eeuo pipefail
this=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
trap 'echo "compare_builds: failed (exit $?): $BASH_COMMAND" >&2' ERR

if [[ $# -lt 1 || $# -gt 2 || ! -d "$1" || ! "${2:-5}" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: compare_builds.sh OTHER_TREE [rounds]   (rounds: a whole number of at least 1, default 5)" >&2
  exit 2
fi
other=$(cd "$1" && pwd)
rounds=${2:-5}
for tree in "$this" "$other"; do
  for program in build/bench/request_bench build/bench/child_cpu build/sentrel/sentrel; do
    if [[ ! -x "$tree/$program" ]]; then
      echo "compare_builds: $tree/$program is missing: build that tree first (bash tools/build.sh)" >&2
      exit 2
    fi
  done
done
work=$(mktemp -d)

# p50 LABEL FILE: the p50 in milliseconds of request_bench's row LABEL.
p50() { awk -v label="$1" 'index($0, label) { for (i = 1; i < NF; i++) if ($i == "p50") { print $(i + 1); exit } }' "$2"; }

# run_round TREE NAME: one round of TREE's request benchmark, its figures appended to NAME's files.
run_round() {
  "$1/build/bench/request_bench" 400 50 >"$work/request.out"
  p50 "daemon CPU per status" "$work/request.out" >>"$work/$2.status"
  p50 "daemon CPU per get" "$work/request.out" >>"$work/$2.get"
}

home=$(getent passwd 0 | cut -d: -f6)
daemons=()
stop_daemons() {
  for pid in "${daemons[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_daemons EXIT

# start_daemon TREE: TREE's `sentrel serve` in a mount namespace of its own, with a tmpfs over
# root's home (the broker takes the home from the user database); its pid in $daemon.
start_daemon() {
  unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o mode=0700 compare-builds "$1" && exec env -i PATH=/usr/bin:/bin HOME="$1" LANG=C.UTF-8 "$2" serve' \
    sh "$home" "$1/build/sentrel/sentrel" >/dev/null 2>&1 &
  daemon=$!
  daemons+=("$daemon")
  for _ in $(seq 300); do
    nsenter --mount="/proc/$daemon/ns/mnt" -- test -S "$home/.sentrel/run/sentrel.sock" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "compare_builds: $1's daemon did not listen within 30 s" >&2
  return 1
}

# status_cpu PID TREE: the CPU microseconds of one whole `sentrel status` of TREE against its daemon.
status_cpu() {
  nsenter --mount="/proc/$1/ns/mnt" -- env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 \
    "$this/build/bench/child_cpu" "$2/build/sentrel/sentrel" status
}

start_daemon "$this"
after_daemon=$daemon
start_daemon "$other"
before_daemon=$daemon
status_cpu "$after_daemon" "$this" >/dev/null
status_cpu "$before_daemon" "$other" >/dev/null

for ((round = 1; round <= rounds; round++)); do
  echo "compare_builds: round $round of $rounds" >&2
  if ((round % 2)); then
    run_round "$other" before
    run_round "$this" after
  else
    run_round "$this" after
    run_round "$other" before
  fi
  for ((pair = 1; pair <= 200; pair++)); do
    if ((pair % 2)); then
      a=$(status_cpu "$after_daemon" "$this"); b=$(status_cpu "$before_daemon" "$other")
    else
      b=$(status_cpu "$before_daemon" "$other"); a=$(status_cpu "$after_daemon" "$this")
    fi
    echo "$a" >>"$work/after.whole"
    echo "$b" >>"$work/before.whole"
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.6f\n", a / b }' >>"$work/whole.ratios"
  done
done

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "compare_builds: this tree $this beside $other, $rounds rounds, medians of each build's figures"
for figure in "status:daemon CPU per status" "get:daemon CPU per get"; do
  name=${figure%%:*}
  before=$(median <"$work/before.$name")
  after=$(median <"$work/after.$name")
  printf '  %-32s %9.3f ms beside %9.3f ms: %.3fx\n' "${figure#*:}" "$after" "$before" \
    "$(awk -v a="$after" -v b="$before" 'BEGIN { print a / b }')"
done
printf '  %-32s %9.3f ms beside %9.3f ms: %.3fx (median of %d pairs)\n' "whole sentrel status CPU" \
  "$(awk '{ print $1 / 1000 }' "$work/after.whole" | median)" "$(awk '{ print $1 / 1000 }' "$work/before.whole" | median)" \
  "$(median <"$work/whole.ratios")" "$(wc -l <"$work/whole.ratios")"
