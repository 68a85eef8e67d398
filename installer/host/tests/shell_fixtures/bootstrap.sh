#!/bin/sh
# Stand-in worker for the shell's tests: echoes its arguments, one per line, on standard output,
# reports on standard error the variable USER and the signals it ignores, ends with a line
# without an ending and exits with status 3.
for argument in "$@"; do
  printf 'arg:%s\n' "$argument"
done
printf 'count:%s\n' "$#"
printf 'user:%s\n' "${USER-unset}" >&2
printf 'sigign:%s\n' "$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)" >&2
printf 'to stderr\n' >&2
printf 'last line'
exit 3
