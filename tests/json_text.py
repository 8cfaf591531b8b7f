"""JSON text for the execute_json tests: any value written the many ways a client may write it
(whitespace, escapes, number forms, key order, unknown and repeated keys), and the reference
outcome, execute(json.loads(text)), that execute_json(text) must give."""

import datetime
import decimal
import json
import math
import uuid

from fuzzing import native_outcome
from hypothesis import strategies as st

SPACES = st.sampled_from(["", "", "", " ", "\n", "\t", "\r\n  ", "  "])
# Throwaway values: what unknown keys and overwritten repeated keys hold.
JUNK = st.recursive(
    st.one_of(
        st.none(),
        st.booleans(),
        st.integers(),
        st.floats(),
        st.text(st.characters(blacklist_categories=()), max_size=6),
    ),
    lambda c: st.one_of(
        st.lists(c, max_size=3), st.dictionaries(st.text(max_size=3), c, max_size=3)
    ),
    max_leaves=6,
)


def jsonable(v):
    """The value as JSON can carry it: what a client would send for it."""
    if v is None or type(v) in (bool, int, float, str):
        return v
    if isinstance(v, bool):
        return bool(v)
    if isinstance(v, int):
        return int(v)
    if isinstance(v, float):
        return float(v)
    if isinstance(v, str):
        return str(v)
    if isinstance(v, dict):
        return {
            str(jsonable(k)) if not isinstance(k, str) else str(k): jsonable(x)
            for k, x in v.items()
        }
    if isinstance(v, (list, tuple, set, frozenset)):
        return [jsonable(x) for x in v]
    if isinstance(v, (datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, (decimal.Decimal, uuid.UUID, datetime.timedelta)):
        return str(v)
    if isinstance(v, (bytes, bytearray, memoryview)):
        return bytes(v).decode("latin-1")
    return repr(v)


@st.composite
def string_token(draw, s):
    out = ['"']
    for c in s:
        o = ord(c)
        how = draw(st.integers(0, 9)) if o >= 0x20 and c not in '"\\' else 0
        if how == 0:  # escaped
            short = {
                '"': '\\"',
                "\\": "\\\\",
                "\n": "\\n",
                "\r": "\\r",
                "\t": "\\t",
                "\b": "\\b",
                "\f": "\\f",
                "/": "\\/",
            }
            if c in short and draw(st.booleans()):
                out.append(short[c])
            elif o > 0xFFFF:
                o -= 0x10000
                hi, lo = 0xD800 + (o >> 10), 0xDC00 + (o & 0x3FF)
                out.append(draw(st.sampled_from(["\\u%04x\\u%04x", "\\u%04X\\u%04X"])) % (hi, lo))
            else:
                out.append(draw(st.sampled_from(["\\u%04x", "\\u%04X"])) % o)
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


@st.composite
def number_token(draw, v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "Infinity" if v > 0 else "-Infinity"
    forms = [repr(v), f"{v:.17e}", f"{v:.17E}", repr(v).replace("e", "E")]
    return draw(st.sampled_from(forms))


@st.composite
def json_text(draw, v, depth=0):
    """v (a jsonable value) written as JSON, any of the ways that read back to it."""
    if v is None:
        return "null"
    if isinstance(v, (bool, int, float)):
        return draw(number_token(v))
    if isinstance(v, str):
        return draw(string_token(v))
    sp = lambda: draw(SPACES)  # noqa: E731
    if isinstance(v, list):
        items = [draw(json_text(x, depth + 1)) for x in v]
        return "[" + sp() + ("," + sp()).join(items) + sp() + "]" if items else "[" + sp() + "]"
    pairs = list(v.items())
    if pairs and draw(st.booleans()):
        pairs = draw(st.permutations(pairs))
    # Repeated keys: an earlier value that json.loads overwrites.
    if pairs and not draw(st.integers(0, 4)):
        at = draw(st.integers(0, len(pairs) - 1))
        pairs.insert(draw(st.integers(0, at)), (pairs[at][0], draw(JUNK)))
    # Unknown keys with nested values.
    for _ in range(draw(st.integers(0, 2))):
        pairs.insert(draw(st.integers(0, len(pairs))), (draw(st.text(max_size=4)), draw(JUNK)))
    written = [
        sp() + draw(string_token(k)) + sp() + ":" + sp() + draw(json_text(x, depth + 1))
        for k, x in pairs
    ]
    return "{" + ",".join(written) + sp() + "}"


EDIT_CHARS = list('{}[]",:\\ \t0123456789.eE+-tfnulNaI') + [
    "\x00",
    "\x1f",
    "\x7f",
    "\xe9",
    "\ud800",
    "\U0001f600",
]


@st.composite
def damaged(draw, text):
    """The text or one to three random edits of it."""
    for _ in range(draw(st.sampled_from([0, 0, 0, 1, 1, 2, 3]))):
        if not text:
            break
        i = draw(st.integers(0, len(text)))
        edit = draw(st.sampled_from(["replace", "insert", "delete", "truncate"]))
        c = draw(st.sampled_from(EDIT_CHARS))
        text = {
            "replace": text[:i] + c + text[i + 1 :],
            "insert": text[:i] + c + text[i:],
            "delete": text[:i] + text[i + 1 :],
            "truncate": text[:i],
        }[edit]
    return text


def as_input(text, kind):
    if kind == "str":
        return text
    b = text.encode("utf-8", "surrogatepass")
    return b if kind == "bytes" else bytearray(b)


INPUT_KINDS = st.sampled_from(["str", "bytes", "bytearray"])


def reference(plan, data):
    """What execute_json(data) must give: execute(json.loads(data)), or None where json.loads
    raises."""
    try:
        payload = json.loads(data)
    except (ValueError, RecursionError):
        return ("none",), None
    if payload is None:  # execute(None) is refused by the binding; the document is declined
        return ("none",), None
    return native_outcome(lambda: plan.execute(payload)), payload
