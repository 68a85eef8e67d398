#!/bin/sh
# Stand-in worker for the shell's tests: echoes its arguments, one per line, on standard output,
# reports on standard error the variable USER and the signals it ignores, ends with a line
# without an ending and exits with status 3, unless asked to flood its output (below). Where PROBE_RUNS names a file, each run adds a line
# with its USER there first, so that a test knows how many runs started.
if [ -n "${PROBE_RUNS-}" ]; then
  printf 'run:%s\n' "${USER-unset}" >>"$PROBE_RUNS"
fi
# "--flood endless" prints lines without end; "--flood N" prints the numbers 1 to N, one a line;
# "--flood one-line" prints the numbers from 1 on, each followed by a comma, without end and
# without a line ending.
# Where PROBE_FLOOD_PID names a file, the flooding process's id is written there first.
if [ "${1-}" = --flood ]; then
  if [ -n "${PROBE_FLOOD_PID-}" ]; then
    printf '%s\n' "$$" >"$PROBE_FLOOD_PID"
  fi
  if [ "$2" = endless ]; then
    exec yes 'flood line'
  fi
  if [ "$2" = one-line ]; then
    exec awk 'BEGIN { for (n = 1; ; n++) printf "%d,", n }'
  fi
  exec seq 1 "$2"
fi
for argument in "$@"; do
  printf 'arg:%s\n' "$argument"
done
printf 'count:%s\n' "$#"
printf 'user:%s\n' "${USER-unset}" >&2
printf 'sigign:%s\n' "$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)" >&2
printf 'to stderr\n' >&2
printf 'last line'
exit 3
