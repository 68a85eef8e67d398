#!/usr/bin/env bash
# What a change costs, measured in one run: this tree's build beside another tree's build of the
# project (the same code before the change), each tree's own benchmarks run in turn, round after
# round, the order of the two alternating. For each figure it prints the median over the rounds
# for each build and the ratio of the medians, this build over the other:
#   - the daemon's CPU per "status" and per "get" (build/bench/request_bench, their p50s);
#   - the CPU of a whole `sentrel status` against a running daemon (bench/startup_bench.sh).
#
# Usage (as root, after both trees are built, each with bash tools/build.sh):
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
trap 'rm -rf "$work"' EXIT

# p50 LABEL FILE: the p50 in milliseconds of request_bench's row LABEL.
p50() { awk -v label="$1" 'index($0, label) { for (i = 1; i < NF; i++) if ($i == "p50") { print $(i + 1); exit } }' "$2"; }

# run_round TREE NAME: one round of both benchmarks of TREE, its figures appended to NAME's files.
run_round() {
  "$1/build/bench/request_bench" 400 50 >"$work/request.out"
  p50 "daemon CPU per status" "$work/request.out" >>"$work/$2.status"
  p50 "daemon CPU per get" "$work/request.out" >>"$work/$2.get"
  bash "$1/bench/startup_bench.sh" 40 >"$work/startup.out"
  # "... medians A ms and B ms CPU": A is sentrel status.
  awk '/^sentrel status/ { for (i = 1; i < NF; i++) if ($i == "medians") { print $(i + 1); exit } }' \
    "$work/startup.out" >>"$work/$2.whole"
}

for ((round = 1; round <= rounds; round++)); do
  echo "compare_builds: round $round of $rounds" >&2
  if ((round % 2)); then
    run_round "$other" before
    run_round "$this" after
  else
    run_round "$this" after
    run_round "$other" before
  fi
done

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "compare_builds: this tree $this beside $other, $rounds rounds, medians of each build's figures"
for figure in "status:daemon CPU per status" "get:daemon CPU per get" "whole:whole sentrel status CPU"; do
  name=${figure%%:*}
  before=$(median <"$work/before.$name")
  after=$(median <"$work/after.$name")
  printf '  %-32s %9.3f ms beside %9.3f ms: %.3fx\n' "${figure#*:}" "$after" "$before" \
    "$(awk -v a="$after" -v b="$before" 'BEGIN { print a / b }')"
done
