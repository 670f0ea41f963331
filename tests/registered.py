"""Checks that every pytest test function of the black-box groups has its
CTest test: one left out of its folder's CMakeLists.txt would never run
under ctest, and nothing would say so.

    python3 tests/registered.py LIST DIR...

LIST holds the FILE::FUNCTION of each test rt_add_pytest registered, one a
line (CTest writes it to build/tests/pytest-functions.txt); DIR... are the
groups' folders. Exit status: 0 every function registered, 1 some are not
(each named on standard error) or pytest could not collect them, 2 bad usage.
"""

import sys

import pytest


class Functions:
    """The pytest plugin that notes each collected test's FILE::FUNCTION."""

    def __init__(self):
        self.found = set()

    def pytest_collection_modifyitems(self, items):
        for item in items:
            self.found.add(f"{item.path}::{item.originalname}")


def main(argv):
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) < 3:
        print("registered: needs LIST and at least one DIR (see --help)", file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as listed:
            registered = {line.strip() for line in listed if line.strip()}
    except OSError as error:
        print(f"registered: cannot read {argv[1]}: {error.strerror}", file=sys.stderr)
        return 2
    functions = Functions()
    if pytest.main(["--collect-only", "-q", "-p", "no:cacheprovider", *argv[2:]], plugins=[functions]) != 0:
        print("registered: pytest could not collect the tests", file=sys.stderr)
        return 1
    missing = sorted(functions.found - registered)
    for node in missing:
        print(f"registered: {node} has no CTest test (add it with rt_add_pytest)", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
