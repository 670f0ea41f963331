"""What the tests of the children's environment share, the harness's
(tests/scripts/test_child_env.py) and the bench's (tests/bench/test_running.py):
the caller's shell none of whose settings may reach a child, and a stand-in
for a child that keeps the environment it got."""

import os
import shlex

CALLER_SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "caller-shell.env")


def caller_shell():
    """tests/caller-shell.env: settings none of which may reach a child."""
    with open(CALLER_SHELL, encoding="utf-8") as f:
        return dict(line.strip().split("=", 1) for line in f if line.strip() and not line.startswith("#"))


def stand_in(path, records, then=None):
    """A program at `path` that keeps its own environment as RECORDS.PID,
    then becomes `then` (the real one) when given, or fails."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\ncat /proc/$$/environ >{shlex.quote(records)}.$$\n"
                + (f'exec {shlex.quote(then)} "$@"\n' if then else "exit 1\n"))
    os.chmod(path, 0o755)
    return path


def recorded(records):
    """Each environment a stand-in kept as RECORDS.PID, in the order of the
    files' names."""
    folder, kind = os.path.split(records)
    found = []
    for name in sorted(os.listdir(folder)):
        if name.startswith(f"{kind}.") and name[len(kind) + 1:].isdigit():
            with open(os.path.join(folder, name), "rb") as f:
                found.append(dict(entry.split("=", 1) for entry in f.read().decode().split("\0") if entry))
    return found
