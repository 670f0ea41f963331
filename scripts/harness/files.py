"""Files: this run's temporary folder (removed at the clean-up) and paths a
preload can name; pictures read, encoded and written, pyplot; output files
and folders checked before the work that fills them; JSON files anyone may
have written, read alike."""

import atexit
import errno
import io
import json
import os
import shutil
import stat
import sys
import tempfile

from .boot import UsageError, at_clean_up, clean_up, fail, printable, script_name, signals_held

_temp = {"dir": None}


def preload_safe(path):
    """Whether the dynamic linker reads `path` as one path in LD_PRELOAD: it
    splits the list at spaces and colons and expands $ORIGIN, $LIB and
    $PLATFORM in it."""
    return not any(c in path for c in " :$")


def workdir():
    """This run's temporary folder, removed by the clean-up: under $TMPDIR,
    or /tmp when that is not preload_safe, so that a library copied into it
    can be preloaded from there. A program that does not end by main() (a
    test run by unittest, say) has it removed at its exit."""
    with signals_held():
        if _temp["dir"] is None:
            root = tempfile.gettempdir()
            _temp["dir"] = tempfile.mkdtemp(prefix=f"rt-{script_name()}.",
                                            dir=root if preload_safe(root) else "/tmp")
            at_clean_up(_remove_workdir, last=True)
            if not _temp.get("at_exit"):
                atexit.register(clean_up)
                _temp["at_exit"] = True
    return _temp["dir"]


def _remove_workdir():
    if _temp["dir"] is not None:
        shutil.rmtree(_temp["dir"], ignore_errors=True)
        _temp["dir"] = None


_preload_links = {}


def preload_path(library):
    """`library` as LD_PRELOAD can name it: its absolute path when that is
    preload_safe, otherwise a link to it in workdir()."""
    path = os.path.abspath(library)
    if preload_safe(path):
        return path
    if path not in _preload_links:
        name = "".join("_" if c in " :$" else c for c in os.path.basename(path))
        link = os.path.join(workdir(), f"preload{len(_preload_links)}-{name}")
        try:
            os.symlink(path, link)
        except OSError as error:
            fail(f"cannot link {path} as {link}: {error.strerror}")
        _preload_links[path] = link
    return _preload_links[path]


def imaging():
    """(numpy, PIL.Image), or a failure naming the packages."""
    try:
        # A Ctrl+C in the middle of numpy's import would come out of it as an
        # ImportError; held, it is acted on once the import is over.
        with signals_held():
            import numpy
            from PIL import Image
    except ImportError:
        fail("python3-numpy and python3-pil are needed (run scripts/setup)")
    return numpy, Image


def pyplot():
    """matplotlib's pyplot, drawing into files (Agg), or None when
    python3-matplotlib is missing. Its configuration folder (MPLCONFIGDIR:
    settings, font cache) is in this run's folder: a chart takes no
    settings from the user's home, and leaves nothing there."""
    if "matplotlib" not in sys.modules:
        os.environ["MPLCONFIGDIR"] = os.path.join(workdir(), "matplotlib")
    try:
        with signals_held():  # as for numpy: a Ctrl+C mid-import is no ImportError
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
    except ImportError:
        return None
    return plt


def read_image(source, size=None, up_to=None):
    """An image (a path or a binary file) as an RGB array. With size
    (width, height), one of another size is refused (ValueError) before it
    is decoded; with up_to (width, height) as well, one from size to up_to is
    taken, cut to its top-left size."""
    numpy, image = imaging()
    with image.open(source) as picture:
        if size is not None:
            (w, h), top = picture.size, tuple(up_to or size)
            if not (size[0] <= w <= top[0] and size[1] <= h <= top[1]):
                wanted = f"{size[0]}x{size[1]}" + ("" if top == tuple(size) else f" to {top[0]}x{top[1]}")
                raise ValueError(f"{w}x{h}, not {wanted}")
            if (w, h) != tuple(size):
                return numpy.asarray(picture.crop((0, 0, size[0], size[1])).convert("RGB"))
        return numpy.asarray(picture.convert("RGB"))


def png_bytes(picture):
    """An RGB array encoded as PNG (no time stamp, so the same picture gives
    the same bytes)."""
    _, image = imaging()
    out = io.BytesIO()
    image.fromarray(picture).save(out, format="PNG")
    return out.getvalue()


def _cannot_write_in(folder):
    """Why no new file can be made in `folder`, or None. Permission bits do
    not bind root, and /proc or a read-only mount refuse what they allow:
    only a file made there tells."""
    try:
        fd, probe = tempfile.mkstemp(prefix=".rt-probe.", dir=folder)
    except OSError as error:
        # ENOENT in a folder that is there: one that takes no new files (/proc's)
        return "it takes no new files" if error.errno == errno.ENOENT else (error.strerror or str(error))
    os.close(fd)
    os.unlink(probe)
    return None


def output_file_problem(path):
    """Why no file can be written at `path`, or None when one can. Checked
    before the work that makes the file, which would otherwise be lost. The
    folder it goes in must be there: none is made."""
    if os.path.isdir(path):
        return "that is a folder"
    if path.endswith(os.sep):
        return "that names a folder, not a file"
    path = os.path.abspath(path)
    if os.path.lexists(path) and not os.path.isfile(path):
        return "that is not a regular file"
    folder = above = os.path.dirname(path)
    while not os.path.lexists(above):
        above = os.path.dirname(above)
    if not os.path.isdir(above):
        return f"{above} is not a folder"
    if above != folder:
        return f"there is no folder {folder}"
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return "that file is read-only"
    problem = _cannot_write_in(folder)
    return f"cannot write in {folder}: {problem}" if problem else None


def writable_folder(folder, named, error=UsageError):
    """error with one line unless a file can be made in folder."""
    problem = _cannot_write_in(folder)
    if problem:
        raise error(f"{named}: cannot write there ({problem})")


def output_folder(path, named, files=(), subfolders=(), make=True):
    """The output folder as an absolute path, made when missing and checked
    before any work is done: a folder where `files` and `subfolders` can be
    written. UsageError with one line otherwise. make False checks a
    missing one without making it: whether it could be made."""
    folder = os.path.abspath(path)
    above = folder
    while not os.path.lexists(above):
        above = os.path.dirname(above)
    if not os.path.isdir(above):
        where = "is" if above == folder else f"lies below {above}, which is"
        raise UsageError(f"{named}: {where} not a folder")
    if not make and above != folder:
        writable_folder(above, named)
        return folder
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise UsageError(f"{named}: cannot make the folder ({e.strerror or e})") from None
    writable_folder(folder, named)
    for name in files:
        if os.path.isdir(os.path.join(folder, name)):
            raise UsageError(f"{named}: {name} there is a folder, so the {name} of this run cannot be written")
    for name in subfolders:
        target = os.path.join(folder, name)
        if os.path.lexists(target) and not os.path.isdir(target):
            raise UsageError(f"{named}: {name} there is not a folder, so the run's {name}/ cannot be written")
    return folder


def save_png(picture, path):
    """Writes an RGB array as PNG into a folder that is there."""
    with open(path, "wb") as f:
        f.write(png_bytes(picture))


# Results, cost and advice files are read alike, as untrusted: what they hold
# is checked after.

class NotJSON(ValueError):
    """A file that is not JSON to take, and why, in a few words; its kind
    "file" (not a regular one), "size" (beyond the limit) or "content"."""

    def __init__(self, why, kind="content"):
        super().__init__(why)
        self.kind = kind


def _not_finite(text):
    raise ValueError(f"{text} is not a finite number")


def _finite(text):
    value = float(text)
    if value in (float("inf"), float("-inf")):
        _not_finite(text)
    return value


def read_json(path, limit=None, file_only=False):
    """The JSON value of the file at path, every number in it finite. With
    `limit`, no more than that many bytes; with `file_only`, a regular file
    only, a FIFO refused rather than waited on. OSError when it cannot be
    read; NotJSON saying why when it holds no such JSON."""
    if file_only:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with open(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise NotJSON("not a file", "file")
            data = f.read() if limit is None else f.read(limit + 1)
    else:
        with open(path, "rb") as f:
            data = f.read() if limit is None else f.read(limit + 1)
    if limit is not None and len(data) > limit:
        raise NotJSON(f"larger than {limit} bytes", "size")
    try:
        return json.loads(data.decode("utf-8"), parse_float=_finite, parse_constant=_not_finite)
    except RecursionError:
        raise NotJSON("nested too deeply") from None
    except (UnicodeDecodeError, ValueError) as e:
        raise NotJSON(printable(e)) from None
