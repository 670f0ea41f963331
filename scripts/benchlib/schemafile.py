"""A file of the bench's that a JSON schema describes (the results file, the
cost file): read as anyone's (files.read_json), its version told apart,
checked against its schema in words of our own, and written whole in one
layout."""

import json
import os

from harness import boot, files
from harness.boot import Failure
from benchlib import SETUP_HINT, UsageError, outputs

HERE = os.path.dirname(os.path.abspath(__file__))


class Invalid(Exception):
    pass


def _jsonschema():
    try:
        with boot.signals_held():  # a Ctrl+C mid-import would read as a missing package
            import jsonschema
    except ImportError:
        raise Failure(f"python3-jsonschema is missing; {SETUP_HINT}") from None
    return jsonschema


def load_schema(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return json.load(f)


class SchemaFile:
    """One kind of file: `what` it is called in messages, its schema file,
    the versions read (the last the one written), and how to get one of
    them (`again`). `extend`, when given, completes the schema as loaded
    (with another's definitions, say)."""

    def __init__(self, what, schema_file, reads, again, extend=None):
        self.what, self.schema_file, self.reads, self.again = what, schema_file, tuple(reads), again
        self._extend = extend
        self._validator = self._best_match = None

    @property
    def schema(self):
        return self.reads[-1]

    def check_reader(self):
        """Failure unless such files can be checked: before a run, not
        after it."""
        if self._validator is None:
            jsonschema = _jsonschema()
            schema = load_schema(self.schema_file)
            if self._extend is not None:
                self._extend(schema)
            self._validator = jsonschema.Draft202012Validator(schema)
            self._best_match = jsonschema.exceptions.best_match
        return self._validator

    def check_schema(self, raw):
        """Invalid naming the first place where raw strays from the schema or
        holds a whole number no 64-bit counter holds."""
        validator = self.check_reader()
        whole_numbers_in_range(raw)
        error = self._best_match(validator.iter_errors(raw))
        if error is not None:
            raise Invalid(f"{where(error.absolute_path)}: {_message(error)}")

    def read(self, path, checked):
        """checked(raw) of the file at path; UsageError with one line when it
        is not one of the versions read or `checked` finds it Invalid."""
        try:
            raw = files.read_json(path)
        except FileNotFoundError:
            raise UsageError(f"{path}: no such {self.what}") from None
        except OSError as e:
            raise UsageError(f"{path}: not a readable {self.what} ({e})") from None
        except files.NotJSON as e:
            raise UsageError(f"{path}: not a readable {self.what} ({e})") from None
        if not isinstance(raw, dict) or "schema" not in raw:
            raise UsageError(f"{path}: not a {self.what} of this benchmark (no schema {self.schema})")
        if raw["schema"] not in self.reads:
            found = raw["schema"] if isinstance(raw["schema"], str) else type(raw["schema"]).__name__
            raise UsageError(f"{path}: a {self.what} of another version ({boot.printable(found)}; this bench reads "
                             f"{' and '.join(self.reads)}; {self.again})")
        try:
            return checked(raw)
        except Invalid as e:
            raise UsageError(f"{path}: not a valid {self.what}: {e}") from None

    def says_it_is(self, path):
        """Whether the JSON file at path says it is of this kind (of any
        version); when it cannot be read, its reader says why."""
        try:
            schema = files.read_json(path).get("schema")
        except (OSError, ValueError, AttributeError):
            return False
        return isinstance(schema, str) and schema.startswith(self.schema.rsplit("/", 1)[0] + "/")

    @staticmethod
    def write(path, raw):
        outputs.write_atomic(path, text(raw) + "\n")


def where(path):
    """A place in a file as a message names it; a name of the file's own
    (an environment's, say) fit for the terminal."""
    at = ""
    for key in path:
        at += f"[{key}]" if isinstance(key, int) else (f".{key}" if at else key)
    return boot.printable(at, None) or "the file"


_KINDS = {"object": "an object", "array": "an array", "string": "a string", "boolean": "a truth value",
          "null": "null", "integer": "a whole number", "number": "a number"}


def _kind(value):
    names = {bool: "a truth value", dict: "an object", list: "an array", str: "a string", type(None): "null"}
    for kind, name in names.items():
        if isinstance(value, kind):
            return name
    return "a number"


def _message(error):
    """The schema's complaint in words of our own: jsonschema's own change
    from one release to the next."""
    rule, value, bound = error.validator, error.instance, error.validator_value
    if rule == "type":
        wanted = [bound] if isinstance(bound, str) else bound
        return f"expected {' or '.join(_KINDS[w] for w in wanted)}, got {_kind(value)}"
    if rule == "required":
        return f"lacks the field '{next(name for name in bound if name not in value)}'"
    if rule in ("minimum", "exclusiveMinimum", "maximum"):
        words = {"minimum": "at least", "exclusiveMinimum": "above", "maximum": "at most"}[rule]
        return f"{figure(value)} is out of range (it must be {words} {bound:g})"
    if rule in ("enum", "const"):
        choices = bound if rule == "enum" else [bound]
        return f"{value!r} is none of {', '.join(str(c) for c in choices)}"
    if rule == "minItems":
        return f"has {len(value)} entries, fewer than {bound}"
    if rule == "maxItems":
        return f"has {len(value)} entries, more than {bound}"
    if rule == "minLength":
        return "is empty"
    if rule == "pattern":
        return f"{value!r} is not a figure as the program prints it"
    return error.message


def figure(value):
    """A number of a file as a message shows it: one of thousands of digits
    too."""
    shown = f"{value:g}" if isinstance(value, float) else str(value)
    return shown if len(shown) <= 24 else f"{shown[:12]}... ({len(shown)} digits)"


# What a 64-bit counter or clock holds: no figure of a run lies beyond.
WHOLE_RANGE = (-2**63, 2**63 - 1)


def whole_numbers_in_range(value, path=()):
    """Invalid naming the first whole number of `value` (a file read) that no
    64-bit counter holds: numpy, float() and the charts fail on them."""
    stack = [(value, path)]
    while stack:
        node, at = stack.pop()
        if isinstance(node, dict):
            stack.extend((v, (*at, k)) for k, v in reversed(node.items()))
        elif isinstance(node, list):
            stack.extend((v, (*at, i)) for i, v in reversed(list(enumerate(node))))
        elif isinstance(node, int) and not isinstance(node, bool) and not WHOLE_RANGE[0] <= node <= WHOLE_RANGE[1]:
            raise Invalid(f"{where(at)}: {figure(node)} is out of range (no 64-bit counter holds it)")


def names_once(configs):
    """Invalid when two configurations share a name."""
    seen = set()
    for i, c in enumerate(configs):
        if c["name"] in seen:
            raise Invalid(f"configs[{i}].name: {c['name']!r} comes twice")
        seen.add(c["name"])


def _flat(value):
    return not isinstance(value, (dict, list)) or (isinstance(value, list) and all(map(_flat, value)))


def text(value, depth=0):
    """JSON with a line per field, but each list of figures (thousands of
    presents) on one line."""
    if isinstance(value, list) and all(isinstance(v, list) and _flat(v) for v in value) and value:
        return json.dumps(value, separators=(",", ":"), allow_nan=False)
    if _flat(value) or value == {}:
        return json.dumps(value, separators=(", ", ": "), allow_nan=False)
    pad, inner = " " * depth, " " * (depth + 1)
    if isinstance(value, dict):
        fields = [f"{inner}{json.dumps(k)}: {text(v, depth + 1)}" for k, v in value.items()]
        return "{\n" + ",\n".join(fields) + f"\n{pad}}}"
    return "[\n" + ",\n".join(inner + text(v, depth + 1) for v in value) + f"\n{pad}]"
