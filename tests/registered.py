"""The pytest tests' registration with CTest, read from the tests themselves.

    python3 tests/registered.py collect DIR
    python3 tests/registered.py check DIR LIST

collect: prints the node id of each test pytest collects under DIR, one a
line and relative to DIR (FILE::FUNCTION[CASE], or FILE::CLASS::METHOD for a
unittest class); a file pytest cannot collect is printed as !FILE. The
configure registers a CTest test per function from it (rt_pytest in
tests/CMakeLists.txt). No test runs and no SDL is checked.

check: every test collected under DIR is registered: LIST holds what the
configure registered or left out, one a line: a test's node id, a function's,
a class's or a whole file's, each covering the ids under it. Exit status: 0
every test registered, 1 some are not (each named on standard error) or a
file cannot be collected, 2 bad usage.
"""

import contextlib
import io
import os
import re
import sys

import pytest


class Collected:
    """The pytest plugin that notes each collected test and each file that
    could not be collected."""

    def __init__(self, folder):
        self.folder = folder
        self.ids = []
        self.failed = []

    def pytest_collectreport(self, report):
        if report.failed:
            self.failed.append(report.nodeid)

    def pytest_collection_modifyitems(self, items):
        for item in items:
            name = item.nodeid.split("::", 1)[1]
            # A case id CMake's lists cannot hold is left to its function's test.
            function, _, case = name.partition("[")
            if re.search(r"[;\[\]\n]", case[:-1]):
                name = function
            node = f"{os.path.relpath(item.path, self.folder)}::{name}"
            if node not in self.ids:
                self.ids.append(node)


def collect(folder):
    """(node ids, files that failed) of the tests under `folder`."""
    # What a test run checks at its start is not the collection's business.
    os.environ.pop("RT_SDL_LIBDIR", None)
    os.environ["RT_PROGRAM"] = os.path.join(os.devnull, "none")
    collected = Collected(folder)
    with contextlib.redirect_stdout(io.StringIO()) as out:
        status = pytest.main(["--collect-only", "-q", "-p", "no:cacheprovider", f"--rootdir={folder}", folder],
                             plugins=[collected])
    if status not in (0, 5) and not collected.failed:
        collected.failed.append(".")
        sys.stderr.write(out.getvalue())
    return collected.ids, collected.failed


def covered(node, listed):
    """Whether `node` is registered: it, or what it lies under, is listed."""
    function = node.partition("[")[0]
    parts = function.split("::")
    return node in listed or any("::".join(parts[:n]) in listed for n in range(1, len(parts) + 1))


def main(argv):
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) == 3 and argv[1] == "collect":
        ids, failed = collect(os.path.abspath(argv[2]))
        print("\n".join(ids + [f"!{name}" for name in failed]))
        return 0
    if len(argv) != 4 or argv[1] != "check":
        print("registered: takes collect DIR or check DIR LIST (see --help)", file=sys.stderr)
        return 2
    try:
        with open(argv[3], encoding="utf-8") as listed:
            registered = {line.strip() for line in listed if line.strip()}
    except OSError as error:
        print(f"registered: cannot read {argv[3]}: {error.strerror}", file=sys.stderr)
        return 2
    ids, failed = collect(os.path.abspath(argv[2]))
    for name in failed:
        print(f"registered: pytest cannot collect {name}", file=sys.stderr)
    missing = [node for node in ids if not covered(node, registered)]
    for node in missing:
        print(f"registered: {node} has no CTest test (configure again, or name its file with rt_pytest)",
              file=sys.stderr)
    return 1 if missing or failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
