#!/bin/sh
# Stand-in worker for the shell's tests: echoes its arguments, one per line, on standard output,
# writes one line on standard error, ends with a line without an ending and exits with status 3.
for argument in "$@"; do
  printf 'arg:%s\n' "$argument"
done
printf 'count:%s\n' "$#"
printf 'to stderr\n' >&2
printf 'last line'
exit 3
