"""What the project's Python scripts share: running random_triangles and
reading what it and the preload around it leave behind.

Import it from a script beside it:

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import harness
"""

# ---- the preload's log -------------------------------------------------------
# The format is described at the top of preload/shim.cpp. Only the lines the
# scripts need are read; the others (Init, PollEvent, the draw calls, ...) are
# passed over.


class LogError(ValueError):
    """A line of the preload's log that does not read as the shim writes it."""


class PreloadLog:
    """What a run under the shim left in its log.

    presents    the number of RenderPresent lines (1, 2, ... in order)
    present_ns  each present's CLOCK_MONOTONIC nanoseconds (forward mode), or
                None for a present logged without a timestamp (fake mode)
    ticks       (milliseconds read, nanoseconds or None) per GetTicks call
    printed     the text of each printf line, as logged
    shot        {"width", "height", "path"} of the "Shot" line, or None
    shot_error  the reason of a "ShotFailed" line, or None
    close       {"after": N, "reason": "frames" | "time"} of "CloseQueued"
    frame_limit True when the shim's runaway limit ended the run
    """

    def __init__(self):
        self.presents = 0
        self.present_ns = []
        self.ticks = []
        self.printed = []
        self.shot = None
        self.shot_error = None
        self.close = None
        self.frame_limit = False

    def timed(self):
        """True when every present and clock reading carries a timestamp."""
        return all(t is not None for t in self.present_ns) and all(t is not None for _, t in self.ticks)


def _number(text):
    if not text.isdigit() or not text.isascii():
        raise ValueError(text)
    return int(text)


def _stamped(fields):
    """The fields without a final "@T", and T (None when there is none)."""
    if fields and fields[-1].startswith("@"):
        return fields[:-1], _number(fields[-1][1:])
    return fields, None


def parse_preload_log(text):
    """A PreloadLog from the text of the log; LogError on a line the shim would
    not write. A last line without its newline (a run killed mid-write) is
    read like the others."""
    log = PreloadLog()
    for number, line in enumerate(text.splitlines(), 1):
        name, _, rest = line.partition(" ")
        fields = rest.split()
        try:
            if name == "RenderPresent":
                fields, at = _stamped(fields)
                if len(fields) != 1:
                    raise ValueError(line)
                if _number(fields[0]) != log.presents + 1:
                    raise LogError(f"line {number}: present {fields[0]} out of order (after {log.presents}): {line!r}")
                log.presents += 1
                log.present_ns.append(at)
            elif name == "GetTicks":
                fields, at = _stamped(fields)
                if len(fields) != 2 or fields[0] != "->":
                    raise ValueError(line)
                log.ticks.append((_number(fields[1]), at))
            elif name == "printf":
                log.printed.append(rest)
            elif name == "Shot":
                width, height = _number(fields[0]), _number(fields[1])
                path = rest.split(" ", 2)[2]
                log.shot = {"width": width, "height": height, "path": path}
            elif name == "ShotFailed":
                log.shot_error = rest
            elif name == "CloseQueued":
                if len(fields) != 2 or fields[1] not in ("frames", "time"):
                    raise ValueError(line)
                log.close = {"after": _number(fields[0]), "reason": fields[1]}
            elif line == "shim: frame limit":
                log.frame_limit = True
        except (IndexError, ValueError) as e:
            if isinstance(e, LogError):
                raise
            raise LogError(f"line {number} unreadable: {line!r}") from None
    return log


def read_preload_log(path):
    """parse_preload_log of a file; OSError when it cannot be read."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return parse_preload_log(f.read())
