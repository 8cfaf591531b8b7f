"""Differential fuzzing of FieldPlan.dump_json against the framework's serializer: random plans
(names, codes, container kinds, nested plans), sources (dicts, plain, slotted and property
instances) and values (every type the reference writes or refuses, subclasses among them)."""

import collections
import datetime as dt
import decimal
import enum
import uuid

from dump_cases import Spec, agree
from fuzzing import fuzz_settings, values_for
from hypothesis import assume, event, given
from hypothesis import strategies as st
from velmora import _dataengine as de

T = de.TypeCode
C = de.ContainerKind


class Colour(enum.Enum):
    RED = "red"
    PAIR = (1, 2)
    WHEN = dt.date(2020, 2, 29)


class Level(enum.IntEnum):
    LOW = 1


class Tone(enum.StrEnum):
    SOFT = "soft"


class Perm(enum.Flag):
    R = 4
    W = 2


class SubInt(int):
    pass


class SubFloat(float):
    pass


class SubStr(str):
    pass


class SubDict(dict):
    pass


class SubList(list):
    pass


class SubDate(dt.date):
    def isoformat(self):
        return "changed"


class SubUUID(uuid.UUID):
    def __str__(self):
        return "changed"


class SubDecimal(decimal.Decimal):
    pass


class PyTz(dt.tzinfo):
    def utcoffset(self, when):
        return dt.timedelta(minutes=90)


NAMES = ["a", "b", "c", "d", "é\n", 1]


class Plain:
    pass


class Slotted:
    __slots__ = ("a", "b", "c")


class WithProperty:
    @property
    def b(self):
        return 5


class WithDefault:
    c = "class default"


TEXT = st.one_of(
    st.text(max_size=8),
    st.sampled_from(['"', "\\", "\x00\x1f\x7f", "\ud800", "a\udfff", "😀é", "\u2028", ""]),
)
OFFSETS = st.timedeltas(
    min_value=dt.timedelta(hours=-23, minutes=-59), max_value=dt.timedelta(hours=23, minutes=59)
)
TZINFOS = st.one_of(
    st.none(),
    st.just(dt.UTC),
    OFFSETS.map(dt.timezone),
    st.just(PyTz()),
)
SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.sampled_from([2**64, -(2**100)]),
    st.builds(pow, st.just(10), st.just(4400)),  # past the digit limit
    st.floats(),
    TEXT,
    st.sampled_from(
        [SubInt(3), SubFloat(1.25), SubFloat("nan"), SubStr("s"), Level.LOW, Tone.SOFT, Perm.R]
    ),
    st.sampled_from(list(Colour)),
    st.dates(),
    st.datetimes(timezones=TZINFOS, allow_imaginary=True),
    st.times(timezones=TZINFOS),
    st.timedeltas(),
    st.uuids(),
    st.decimals(places=None),
    st.binary(max_size=7),
    st.binary(max_size=4).map(bytearray),
    st.sampled_from(
        [SubDate(2020, 1, 1), SubUUID(int=1), SubDecimal("1"), object(), 1j, memoryview(b"")]
    ),
)
HASHABLE = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), TEXT, st.uuids())
KEYS = st.one_of(TEXT, st.integers(), st.floats(), st.booleans(), st.none(), st.just((1,)))
VALUES = st.recursive(
    SCALARS,
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=3).map(tuple),
        st.dictionaries(KEYS, children, max_size=3),
        st.sets(HASHABLE, max_size=3),
        st.frozensets(HASHABLE, max_size=3),
        st.dictionaries(TEXT, children, max_size=2).map(SubDict),
        st.lists(children, max_size=2).map(SubList),
        st.dictionaries(TEXT, children, max_size=2).map(collections.OrderedDict),
    ),
    max_leaves=8,
)

CODES = [T.PASSTHROUGH, T.STR, T.INT, T.FLOAT, T.DATETIME, T.DECIMAL, T.ENUM, T.NESTED]
CONTAINERS = [C.NONE, C.NONE, C.LIST, C.SET, C.TUPLE, C.DICT, 7]


@st.composite
def specs(draw, depth=0):
    fields = []
    for _ in range(draw(st.integers(0, 4))):
        name = draw(st.sampled_from(NAMES))
        code = draw(st.sampled_from(CODES))
        container = draw(st.sampled_from(CONTAINERS))
        nested = None
        if code == T.NESTED and depth < 2 and draw(st.booleans()):
            nested = draw(specs(depth + 1))
        fields.append((name, code, container, nested))
    return fields


def build(fields):
    return Spec(*[(n, c, k, None if s is None else build(s)) for n, c, k, s in fields])


@st.composite
def sources(draw, fields):
    """A source for `fields`: most of their names, each with a value fit for its field."""
    kind = draw(st.sampled_from(["dict", "dict", "plain", "slotted", "property", "default"]))
    values = {}
    for name, code, container, nested in fields:
        if draw(st.integers(0, 5)) == 0:
            continue
        values[name] = draw(field_values(code, container, nested))
    if kind == "dict":
        items = list(values.items())
        if draw(st.booleans()):
            items.reverse()
        return dict(items)
    obj = {"plain": Plain, "slotted": Slotted, "property": WithProperty, "default": WithDefault}[
        kind
    ]()
    for name, v in values.items():
        if isinstance(name, str):
            try:
                setattr(obj, name, v)
            except AttributeError:  # no slot or a read-only property of that name
                pass
    return obj


@st.composite
def field_values(draw, code, container, nested):
    if nested is None or draw(st.integers(0, 7)) == 0:
        return draw(VALUES)
    one = st.one_of(st.none(), sources(nested))
    if container == C.NONE:
        return draw(one)
    if container == C.DICT:
        return draw(st.dictionaries(KEYS, one, max_size=3))
    return draw(st.one_of(st.lists(one, max_size=3), st.lists(one, max_size=2).map(tuple)))


@st.composite
def cases(draw):
    fields = draw(specs())
    if draw(st.booleans()):
        value = draw(st.lists(st.one_of(st.none(), sources(fields)), max_size=4))
    else:
        value = draw(sources(fields))
    return fields, value


@fuzz_settings(400)
@given(cases())
def test_dump_json_writes_the_references_bytes_or_declines(case):
    fields, value = case
    spec = build(fields)
    got = agree(spec, value)
    event("written" if got is not None else "declined")
    explained = spec.native.explain_dump(value)
    assert (explained is None) == (got is not None), explained


@fuzz_settings(200)
@given(VALUES)
def test_any_value_in_a_field(value):
    got = agree(Spec(("v",)), {"v": value})
    event("written" if got is not None else "declined")


def decimals_in(value):
    if isinstance(value, decimal.Decimal):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from decimals_in(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from decimals_in(v)


# Codes whose values dump_json writes as text that execute_json reads back as the same value.
ROUND_TRIP_CODES = [T.STR, T.INT, T.FLOAT, T.BOOL, T.DATE, T.DATETIME, T.TIME, T.DECIMAL, T.UUID]


@fuzz_settings(300)
@given(st.data())
def test_what_execute_accepts_reads_back_through_execute_json(data):
    shapes = st.tuples(st.sampled_from(ROUND_TRIP_CODES), st.sampled_from([0, 1, 3, 4]))
    fields = data.draw(st.lists(shapes, min_size=1, max_size=4))
    plan = de.FieldPlan()
    payload = {}
    for i, (code, container) in enumerate(fields):
        name = f"f{i}"
        plan.add(name, code, container, 0, None, None, None, -1, -1)
        value = data.draw(values_for(code))
        payload[name] = {C.NONE: value, C.DICT: {"k": value}}.get(container, [value])
    validated = plan.execute(payload)
    assume(validated is not None)
    # A Decimal NaN or infinity passes execute() as the object it is, but its text ("NaN") is
    # what the DECIMAL rule refuses when it reads text: it does not read back.
    assume(not any(not d.is_finite() for d in decimals_in(validated)))
    text = plan.dump_json(validated)
    # Only text with a lone surrogate, which has no UTF-8 form, is left to the framework here.
    if text is None:
        assert plan.explain_dump(validated).reason == "NOT_ENCODABLE"
        return
    event("read back")
    assert plan.execute_json(text) == validated
