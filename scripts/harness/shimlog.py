"""The shim's log and the program's rate lines: one reader of the log
(LiveLog), whole (parse_preload_log) or as it grows, from a file, a
descriptor or a FIFO; every line as a Call (parse_calls). The format is
described at the top of preload/shim.hpp; only the lines the scripts need
are read, the others (Init, PollEvent's empty drains, the draw calls, ...)
are passed over."""

import os
import re
import select
import time

from .boot import lines
from .processes import allowed, eventually

# What the program prints every 1000 frames: printf's "FPS %f", or "FPS inf"
# when no time passed.
RATE_PREFIX = "FPS "
RATE_LINE = re.compile(re.escape(RATE_PREFIX) + r"([0-9]+\.[0-9]{6}|inf)")


def rate_text(line):
    """The figure of a rate line as printed ("333.333344", "inf"), or None
    for any other line."""
    match = RATE_LINE.fullmatch(line.rstrip("\r\n"))
    return match.group(1) if match else None


def rate(line):
    """The figure of a rate line, or None for any other line."""
    text = rate_text(line)
    return None if text is None else float(text)


class LogError(ValueError):
    """A line of the preload's log that does not read as the shim writes it."""


def _number(text):
    if not text.isdigit() or not text.isascii():
        raise ValueError(text)
    return int(text)


def parse_preload_log(text):
    """A finished run's log, as a LiveLog read at once; LogError on a line the
    shim would not write, and on a present out of order, which no run of the
    program makes. A last line without its newline (a run killed mid-write)
    is read like the others."""
    log = LiveLog(None, keep_calls=False).take_text(text)
    if log.first_misnumbered is not None:
        raise LogError(log.first_misnumbered)
    return log


class Call:
    """One line of the log as a call: "GetTicks -> 3000 @81234000000" has the
    name "GetTicks", the rest "-> 3000" and at_ns 81234000000 (None without
    a time stamp); text is the line as written."""

    __slots__ = ("name", "rest", "text", "at_ns")

    def __init__(self, text):
        self.text, self.at_ns = text, None
        body = text
        head, sep, stamp = body.rpartition(" @")
        if sep and stamp.isdigit() and stamp.isascii():
            body, self.at_ns = head, int(stamp)
        self.name, _, self.rest = body.partition(" ")

    def numbers(self):
        """The integers in the arguments: "RenderDrawLines 4 1,2 3,4" gives
        [4, 1, 2, 3, 4]."""
        found = []
        for word in self.rest.replace(",", " ").split():
            if not re.fullmatch(r"[-+]?[0-9]+", word):
                break
            found.append(int(word))
        return found

    def __repr__(self):
        return repr(self.text)


def parse_calls(text):
    """Every line of the log, as a Call."""
    return [Call(line) for line in lines(text)]


# The shim's own exit statuses.
SHIM_BAD_SETTING = 2  # a SHIM_* value it cannot read: bad usage
SHIM_FRAME_LIMIT = 1  # SHIM_MAX_FRAMES reached (its log says "shim: frame limit")

# SDL's event types as the log shows them (SDL_events.h).
QUIT_EVENT = 0x100
WINDOW_EVENT = 0x200
KEY_DOWN = 0x300
KEY_UP = 0x301
MOUSE_MOTION = 0x400
MOUSE_BUTTON_DOWN = 0x401
MOUSE_BUTTON_UP = 0x402
MOUSE_WHEEL = 0x403
WINDOWEVENT_RESIZED = 5  # SDL_WINDOWEVENT_RESIZED: a size set from outside

# The calls a CallTimes line times, in its order, and the whole record: the
# present it follows, each call's ns, then the count of calls into SDL.
CALL_PARTS = ("colour", "clear", "lines", "present")
CALL_TIMES = ("frame", *CALL_PARTS, "calls")


class Fifo:
    """A FIFO made at `path`, with a reader held from the start (a writer's
    open then succeeds and does not wait) or without one (a writer that
    will not wait fails to open it)."""

    def __init__(self, path, reader):
        os.mkfifo(path, 0o600)
        self.path = path
        # Non-blocking, as no writer is there yet; Python's descriptors are
        # not inherited, so no child holds the reader too.
        self._reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if reader else None

    def read_line_and_leave(self, timeout):
        """Reads up to the first newline, then lets go of the reader, as
        `head -n 1` does: every later write finds nobody reading. "" when no
        whole line came within `timeout` seconds (allowed())."""
        line = b""
        deadline = time.monotonic() + allowed(timeout)
        try:
            while self._reader is not None and not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self._reader], [], [], left)[0]:
                    return ""
                try:
                    byte = os.read(self._reader, 1)
                except BlockingIOError:
                    continue
                if not byte:
                    return ""
                line += byte
        finally:
            self.close()
        return line.decode("utf-8", errors="replace")

    def read_log_until(self, until, proc, timeout):
        """A LiveLog of the shim's lines written into the FIFO, taken in
        until until(log) holds, the run `proc` (its Popen) has ended or
        `timeout` seconds (allowed()) have passed; then the reader is let go, and the
        shim, its next line refused, stops logging."""
        log, pending = LiveLog(self.path, keep_calls=False), b""
        deadline = time.monotonic() + allowed(timeout)
        try:
            while self._reader is not None and not until(log) and time.monotonic() < deadline:
                chunk = b""
                if select.select([self._reader], [], [], 0.1)[0]:
                    try:
                        chunk = os.read(self._reader, 1 << 16)
                    except BlockingIOError:
                        continue
                if chunk:
                    *whole, pending = (pending + chunk).split(b"\n")
                    for line in whole:
                        log.take_text(line.decode("utf-8", errors="replace"))
                elif proc.poll() is not None:
                    break
                else:  # no writer yet: the FIFO reads as ended
                    time.sleep(0.02)
        finally:
            self.close()
        return log

    def close(self):
        if self._reader is not None:
            os.close(self._reader)
            self._reader = None


class LiveLog:
    """The shim's log at `path` (or a descriptor open on it, as a compositor's
    client hands it back), taken in by update() as far as it is written;
    a line cut short is taken once it is whole.

    calls          every Call (unless keep_calls is false: a long forward run
                   logs a line per event)
    presents       the count of the last RenderPresent
    misnumbered    presents whose count is not one more than the last one's
                   (first_misnumbered: what the first of them was)
    present_ns     each present's CLOCK_MONOTONIC ns (forward mode), or None
                   for a present logged without one (fake mode)
    ticks          (milliseconds read, ns or None) per GetTicks call
    present_times, tick_times   the time stamps alone
    printed        the text of each printf line; rate_lines those of "FPS"
    renderer       the name of the renderer SDL made ("Renderer" line), or None
    shot           {"width", "height", "path"} of the "Shot" line, or None;
                   shot_error the reason of a "ShotFailed" line, or None
    close          {"after": N, "reason": "frames" | "time"} of "CloseQueued"
    notes          forward mode's lines of its own about the run ("Shot ...",
                   "ShotFailed ...", "CloseQueued ..."), as written
    frame_limit    True when the shim's runaway limit ended the run
    call_times     per CallTimes line, a dict of CALL_TIMES
    clock_cost     ClockCost's ns per clock reading, or None
    empty_drains_in_a_row   passes in a row, up to the last present, whose
                   drain found no event
    A line of the shim's own kinds that does not read as the shim writes it,
    or call times of another present than the last, is a LogError: the
    figures made from them would quietly lose a frame."""

    def __init__(self, path, keep_calls=True):
        self.path, self._keep_calls = path, keep_calls
        self._offset, self._partial = 0, b""
        self.calls, self.present_ns, self.ticks, self.printed, self.rate_lines, self.notes = [], [], [], [], [], []
        self.call_times, self.clock_cost, self.shot, self.shot_error, self.close = [], None, None, None, None
        self.renderer = None
        self.frame_limit, self.first_misnumbered, self._line = False, None, 0
        self.presents = self.misnumbered = self.drained_events = self.empty_drains_in_a_row = 0
        self._lines, self._drained, self._drained_this_pass = {}, {}, 0

    def update(self):
        """Takes in what was written since the last update; the log not there
        yet is an empty one."""
        if isinstance(self.path, int):  # a descriptor, as a compositor's client hands it back
            chunks = []
            while True:
                chunks.append(os.pread(self.path, 1 << 20, self._offset + sum(map(len, chunks))))
                if not chunks[-1]:
                    break
            chunk = b"".join(chunks)
        else:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self._offset)
                    chunk = f.read()
            except FileNotFoundError:
                return self
        self._offset += len(chunk)
        *whole, self._partial = (self._partial + chunk).split(b"\n")
        for line in whole:
            self._take(line.decode("utf-8", errors="replace"))
        return self

    def take_text(self, text):
        """Takes in the lines of `text` (a log read whole)."""
        for line in text.splitlines():
            self._take(line)
        return self

    @property
    def present_times(self):
        return [t for t in self.present_ns if t is not None]

    @property
    def tick_times(self):
        return [t for _, t in self.ticks if t is not None]

    def timed(self):
        """True when every present and clock reading carries a time stamp."""
        return None not in self.present_ns and all(t is not None for _, t in self.ticks)

    def lines_of(self, name):
        """The lines logged for the call `name` ("RenderPresent", ...)."""
        return self._lines.get(name, 0)

    def drained(self, event_type, window_event=None):
        """Events of `event_type` drained; with window_event, those window
        events of that kind (SDL_WINDOWEVENT_RESIZED is 5, ...)."""
        return self._drained.get((event_type, window_event), 0)

    def wait_until(self, condition, proc, timeout):
        """Whether condition(self) holds within `timeout` seconds (allowed()),
        the log read as it grows; the end of `proc` (the run's Popen, or a
        function that says whether the run goes on) ends the wait early."""
        ended = (lambda: not proc()) if callable(proc) else (lambda: proc.poll() is not None)
        eventually(lambda: condition(self.update()) or ended(), timeout)
        return bool(condition(self.update()))

    def _take(self, text):
        call = Call(text)
        self._line += 1
        self._lines[call.name] = self._lines.get(call.name, 0) + 1
        where = f"{self.path}, line {self._line}" if isinstance(self.path, str) else f"line {self._line}"
        reader = self._READERS.get(call.name)
        try:
            if reader is not None:
                reader(self, call, call.rest.split(), where)
        except (IndexError, ValueError) as e:
            if isinstance(e, LogError):
                raise
            raise LogError(f"{where} unreadable: {text!r}") from None
        if self._keep_calls:
            self.calls.append(call)

    # One reader a kind of line the shim writes, by its first word: each
    # raises ValueError (or IndexError) on a line the shim would not write.

    def _present(self, call, _fields, where):
        count = _number(call.rest)
        if count != self.presents + 1:
            self.misnumbered += 1
            if self.first_misnumbered is None:
                self.first_misnumbered = f"{where}: present {count} out of order (after {self.presents}): " \
                                         f"{call.text!r}"
        self.presents = count
        self.present_ns.append(call.at_ns)
        self.empty_drains_in_a_row = 0 if self._drained_this_pass else self.empty_drains_in_a_row + 1
        self._drained_this_pass = 0

    def _event(self, call, fields, _where):
        if not call.rest.startswith("-> 1 "):
            return
        event = fields[2:]
        kind = int(event[0], 16)
        for key in ((kind, None), *([(kind, int(event[1]))] if len(event) > 1 else [])):
            self._drained[key] = self._drained.get(key, 0) + 1
        self.drained_events += 1
        self._drained_this_pass += 1

    def _printed(self, call, _fields, _where):
        self.printed.append(call.rest)
        if call.rest.startswith(RATE_PREFIX):
            self.rate_lines.append(call.rest)

    def _tick(self, call, fields, _where):
        if len(fields) != 2 or fields[0] != "->":
            raise ValueError(call.text)
        self.ticks.append((_number(fields[1]), call.at_ns))

    def _call_times(self, call, _fields, where):
        values = [_number(word) for word in call.rest.split(" ")]
        if len(values) != len(CALL_TIMES):
            raise ValueError(call.text)
        if values[0] != self.presents:
            raise LogError(f"{where}: call times of present {values[0]} after present {self.presents}: "
                           f"{call.text!r}")
        self.call_times.append(dict(zip(CALL_TIMES, values)))

    def _clock_cost(self, call, _fields, _where):
        self.clock_cost = _number(call.rest)

    def _renderer(self, call, _fields, _where):
        if not call.rest:
            raise ValueError(call.text)
        self.renderer = call.rest

    def _shot(self, call, _fields, _where):
        width, height, path = call.rest.split(" ", 2)
        self.shot = {"width": _number(width), "height": _number(height), "path": path}
        self.notes.append(call.text)

    def _shot_failed(self, call, _fields, _where):
        self.shot_error = call.rest
        self.notes.append(call.text)

    def _close_queued(self, call, fields, _where):
        if len(fields) != 2 or fields[1] not in ("frames", "time"):
            raise ValueError(call.text)
        self.close = {"after": _number(fields[0]), "reason": fields[1]}
        self.notes.append(call.text)

    def _shims_own(self, call, _fields, _where):
        if call.text == "shim: frame limit":
            self.frame_limit = True

    _READERS = {"RenderPresent": _present, "PollEvent": _event, "printf": _printed, "GetTicks": _tick,
                "CallTimes": _call_times, "ClockCost": _clock_cost, "Renderer": _renderer, "Shot": _shot,
                "ShotFailed": _shot_failed, "CloseQueued": _close_queued, "shim:": _shims_own}
