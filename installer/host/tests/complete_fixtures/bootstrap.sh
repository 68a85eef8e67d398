#!/bin/sh
# Stand-in install worker for the window tests that drive the installer's page from inside it (the
# completion screen's, the keyboard's, the accessibility audit's, the accessibility bus's). Each run
# appends its arguments, tab-separated, as one line of COMPLETE_STUB_DIR/calls.txt, and prints
# output/<n> where the test laid one out for the run's number <n>; when the test has left the file
# "hold", the run takes it and waits, marked by the file "waiting", until the test creates
# "release" (two minutes at most), printing while it waits whatever the test leaves in the file
# "say" (each such file once); then writes the documents the test laid out for the run's number in
# runs/<n>/ into ~/.qvor-core, each replaced whole; and for "--keys-status" prints a line and then
# the report in keys-report.json. It never reads its input.
set -u
dir="$COMPLETE_STUB_DIR"
{
  printf 'run'
  for argument in "$@"; do printf '\t%s' "$argument"; done
  printf '\n'
} >>"$dir/calls.txt"
number=$(wc -l <"$dir/calls.txt")

if [ -f "$dir/output/$number" ]; then cat "$dir/output/$number"; fi

if mv "$dir/hold" "$dir/waiting" 2>/dev/null; then
  waited=0
  while [ ! -e "$dir/release" ] && [ "$waited" -lt 1200 ]; do
    if mv "$dir/say" "$dir/said" 2>/dev/null; then
      cat "$dir/said"
      rm -f "$dir/said"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  rm -f "$dir/release" "$dir/waiting"
fi

if [ -d "$dir/runs/$number" ]; then
  for document in "$dir/runs/$number"/*; do
    name=$(basename "$document")
    cp "$document" "$HOME/.qvor-core/.$name.new"
    mv "$HOME/.qvor-core/.$name.new" "$HOME/.qvor-core/$name"
  done
fi

if [ "$*" = "--keys-status" ]; then
  printf 'Checking which keys are configured\n'
  cat "$dir/keys-report.json"
fi
exit 0
