#!/usr/bin/env python3
"""Runs a command with a pseudo-terminal as its controlling terminal and types answers at its
prompts, as a user would: the demo's passwords go through the terminal, never standard input.

usage: demo_terminal.py [--stdin FILE] [--answer PROMPT=TEXT ...] -- COMMAND [ARGS...]

Everything the terminal shows is copied to standard output; the exit status is the command's.
"""
import os
import select
import sys
import time


def read_from(terminal):
    """The next output on the terminal, or None once the command's side of it is closed."""
    try:
        chunk = os.read(terminal, 4096)
    except OSError:
        return None
    return chunk or None


def show(chunk):
    sys.stdout.buffer.write(chunk)
    sys.stdout.flush()


def copy_what_is_left(terminal):
    """Copies to standard output what the terminal still holds, without waiting for more."""
    while select.select([terminal], [], [], 0)[0]:
        chunk = read_from(terminal)
        if chunk is None:
            return
        show(chunk)


def main(argv):
    stdin_file = None
    answers = []
    while argv and argv[0] != "--":
        option = argv.pop(0)
        if option == "--stdin":
            stdin_file = argv.pop(0)
        elif option == "--answer":
            prompt, _, text = argv.pop(0).partition("=")
            answers.append((prompt.encode(), text.encode()))
        else:
            sys.exit("demo_terminal.py: unknown option " + option)
    command = argv[1:]
    if not command:
        sys.exit(__doc__)

    pid, terminal = os.forkpty()
    if pid == 0:
        if stdin_file is not None:
            fd = os.open(stdin_file, os.O_RDONLY)
            os.dup2(fd, 0)
            os.close(fd)
        os.execvp(command[0], command)

    shown = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], 0.1)
        if ready:
            chunk = read_from(terminal)
            if chunk is None:
                break
            shown += chunk
            show(chunk)
            if answers and answers[0][0] in shown:
                shown = shown[shown.index(answers[0][0]) + len(answers[0][0]):]
                os.write(terminal, answers.pop(0)[1] + b"\r")
        else:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                # It may have written its last lines and ended after the wait above found nothing.
                copy_what_is_left(terminal)
                sys.exit(os.waitstatus_to_exitcode(status) % 256)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status) % 256)


if __name__ == "__main__":
    main(sys.argv[1:])
