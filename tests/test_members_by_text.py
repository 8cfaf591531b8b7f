"""ENUM members and CHOICE choices found by the bytes of a text: a JSON string token, which then
never becomes a str, or an ASCII str of a payload, which is then never hashed.

Every form of map and token is held to the reference model on the same payload (execute) and on
json.loads of the document (execute_json), with the callbacks that the rule runs (an instance
check, a key's own equality, a pattern's search, a bound) in the same order with the same
arguments; maps changed between calls and during a call; leaks and allocation failures."""

import enum
import json

import model
import pytest
from field_plans import add
from fuzzing import Row, Text, assert_same_outcome, model_outcome, native_outcome, reachable_ids
from helpers import assert_no_leak
from velmora import _dataengine as de

T, C, F = de.TypeCode, de.ContainerKind, de.FieldFlags

calls = []


class Status(enum.Enum):
    OPEN = "open"
    PAID = "paid"
    CAFE = "caf\u00e9"
    GRIN = "\U0001f600"
    BLANK = ""
    ONE = 1
    PAIR = (1, 2)
    HALF = 0.5
    NAMED = "OPEN"  # a value that is another member's name: the value wins
    LONE = "\ud800"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Mode(enum.StrEnum):
    READ = "r"
    WRITE = "write"


class Watching(enum.EnumMeta):
    def __instancecheck__(cls, obj):
        calls.append(("instancecheck", cls.__name__, obj))
        if obj == "claimed":
            return True
        if obj == "boom":
            raise LookupError("cannot tell")
        return super().__instancecheck__(obj)


class Watched(enum.Enum, metaclass=Watching):
    OPEN = "open"
    PAID = "paid"


class Loud(str):
    """A key that equals the str of its text, and says when it is asked."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        calls.append(("eq", str(self), other))
        return str.__eq__(self, other)


class Collide:
    """Not a str, yet hashes as one and claims to equal it: only its own __eq__ can tell."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        calls.append(("collide", self.text, other))
        return other == self.text


class Attributes:
    pass


def instance_dict(pairs):
    """A class instance's own __dict__: a split table on 3.12 and 3.13."""
    o = Attributes()
    for k, v in pairs.items():
        setattr(o, k, v)
    return o.__dict__


def by_value(cls):
    return {m.value: m for m in cls}


def by_name(cls):
    return dict(cls.__members__)


# (by_value, by_name) made from the enum class.
MAPS = {
    "both": lambda e: (by_value(e), by_name(e)),
    "by value only": lambda e: (by_value(e), {}),
    "by name only": lambda e: ({}, by_name(e)),
    "str subclass keys": lambda e: (
        {Text(k) if type(k) is str else k: m for k, m in by_value(e).items()},
        {Text(k): m for k, m in by_name(e).items()},
    ),
    "keys whose equality speaks": lambda e: (
        {Loud(k) if type(k) is str else k: m for k, m in by_value(e).items()},
        {Loud(k): m for k, m in by_name(e).items()},
    ),
    "a key that collides with a str": lambda e: ({Collide("open"): list(e)[-1]}, by_name(e)),
    "values mapped elsewhere": lambda e: (
        {k: (list(e)[-1] if type(k) is str else 7) for k in by_value(e)},
        {k: "not a member" for k in by_name(e)},
    ),
    "dict subclasses": lambda e: (Row(by_value(e)), Row(by_name(e))),
    "instance dicts": lambda e: (
        instance_dict(
            {k: m for k, m in by_value(e).items() if type(k) is str and k.isidentifier()}
        ),
        instance_dict(by_name(e)),
    ),
    "not dicts": lambda e: (list(by_value(e)), list(by_name(e))),
}

ENUM_CLASSES = {
    "Enum of mixed values": Status,
    "IntEnum": Level,
    "StrEnum": Mode,
    "metaclass __instancecheck__": Watched,
    "str itself": str,
    "object": object,
}

TOKENS = [
    '"open"', '"OPEN"', '"paid"', '"PAID"', '"\\u006fpen"', '"op\\u0065n"', '"caf\u00e9"',
    '"caf\\u00e9"', '"CAFE"', '"\U0001f600"', '"\\ud83d\\ude00"', '""', '"BLANK"', '"\\ud800"',
    '"LONE"', '"x"', '"open "', '"ope"', '"opens"', '"LOW"', '"HIGH"', '"1"', '"r"', '"READ"',
    '"write"', '"claimed"', '"boom"', "1", "2", "0.5", "[1, 2]", "null", "true", "{}",
]  # fmt: skip


class Search:
    def search(self, text):
        calls.append(("search", text))
        return text


class Bound:
    def __lt__(self, other):
        calls.append(("bound", other))
        return False

    __gt__ = __lt__


def plans(fields):
    """The same fields in a FieldPlan and in the reference model's plan."""
    out = []
    for cls in (de.FieldPlan, model.FieldPlanModel):
        plan = cls()
        for name, code, kw in fields:
            add(plan, name, code, **kw)
        out.append(plan)
    return out


def observed(run):
    calls.clear()
    outcome = run()
    return outcome, list(calls)


def assert_like_model(plan, reference, text, kept=(), reset=lambda: None):
    """execute, and execute_json of the text as str and bytes, against the model on json.loads of
    it, callbacks included; `reset` puts back what a callback changes before each run."""
    runs = [
        ("execute", plan.execute, lambda payload: payload),
        ("execute_json", plan.execute_json, lambda payload: text),
        ("execute_json of bytes", plan.execute_json, lambda payload: text.encode()),
    ]
    for name, call, argument in runs:
        reset()
        payload = json.loads(text)
        expected, expected_calls = observed(
            lambda: model_outcome(lambda: reference.execute(payload))
        )  # noqa: B023
        reset()
        arg = argument(payload)
        got, got_calls = observed(lambda: native_outcome(lambda: call(arg)))  # noqa: B023
        assert got_calls == expected_calls, (name, text)
        # execute keeps the payload's own objects where the model does; execute_json has only
        # the plan's to keep.
        inputs = reachable_ids(payload, *kept) if name == "execute" else reachable_ids(*kept)
        assert_same_outcome(got, expected, inputs)


def enum_fields(cls, maps):
    values, names = maps
    return [
        ("a", T.STR, dict(pattern=Search())),
        ("e", T.ENUM, dict(enum_cls=cls, enum_by_value=values, enum_by_name=names)),
        ("n", T.INT, dict(min_value=Bound())),
    ]


@pytest.mark.parametrize("maps", list(MAPS), ids=list(MAPS))
@pytest.mark.parametrize("cls", list(ENUM_CLASSES.values()), ids=list(ENUM_CLASSES))
def test_every_map_and_token_gives_what_the_rule_gives(cls, maps):
    made = MAPS[maps](cls if isinstance(cls, enum.EnumMeta) else Status)
    plan, reference = plans(enum_fields(cls, made))
    kept = [*made, *(m for e in (Status, Level, Mode, Watched) for m in e)]
    for token in TOKENS:
        # Twice: the first call reads the maps, the second uses what it read.
        for _ in range(2):
            assert_like_model(plan, reference, '{"a": "x", "e": %s, "n": 1}' % token, kept)


@pytest.mark.parametrize("maps", ["both", "str subclass keys", "keys whose equality speaks"])
def test_payload_values_other_than_ascii_str_go_to_the_rule(maps):
    # Only an exact str of ASCII text is found by its bytes under execute: a str subclass, a
    # text that is not ASCII and a member itself are given to the rule as before.
    made = MAPS[maps](Status)
    plan, reference = plans(enum_fields(Status, made))
    kept = [*made, *Status]
    values = [Text("open"), Loud("paid"), "caf\u00e9", "\U0001f600", "\ud800", Status.PAID, 1,
              (1, 2), 0.5, ["x"], "OPEN", "".join(["op", "en"])]  # fmt: skip
    for value in values:
        payload = {"a": "x", "e": value, "n": 1}
        expected, expected_calls = observed(
            lambda: model_outcome(lambda: reference.execute(payload))
        )  # noqa: B023
        got, got_calls = observed(lambda: native_outcome(lambda: plan.execute(payload)))  # noqa: B023
        assert got_calls == expected_calls, value
        assert_same_outcome(got, expected, reachable_ids(payload, *kept))


def test_a_map_changed_between_calls_is_read_again():
    values, names = by_value(Status), by_name(Status)
    plan, reference = plans(enum_fields(Status, (values, names)))
    late = Status.PAID

    def check():
        for token in ('"open"', '"late"', '"LATE"', '"OPEN"', '"paid"'):
            assert_like_model(plan, reference, '{"a": "x", "e": %s, "n": 1}' % token)

    changes = [
        lambda: values.__setitem__("late", late),
        lambda: values.__setitem__("open", Status.PAID),  # a value replaced
        lambda: values.pop("open"),
        lambda: names.__setitem__("LATE", late),
        lambda: names.update({"OPEN": Status.CAFE}),
        lambda: values.setdefault("open", Status.ONE),
        lambda: values.__setitem__(Text("paid"), Status.CAFE),  # a str subclass key appears
        lambda: values.pop(Text("paid")),
        values.clear,
        names.clear,
        lambda: values.update(by_value(Status)),
    ]
    check()
    for change in changes:
        change()
        check()


def test_a_map_changed_by_a_callback_during_the_call_is_seen_at_once():
    values, names = by_value(Status), by_name(Status)

    class Changes:
        def search(self, text):
            calls.append(("search", text))
            {
                "add": lambda: values.__setitem__("late", Status.PAID),
                "replace": lambda: values.__setitem__("open", Status.CAFE),
                "clear": values.clear,
                "names": lambda: names.__setitem__("LATE", Status.ONE),
                "subclass": lambda: values.__setitem__(Loud("paid"), Status.HALF),
                "drop": lambda: values.pop("paid"),
            }.get(text, lambda: None)()
            return text

    def reset():
        values.clear()
        values.update(by_value(Status))
        names.clear()
        names.update(by_name(Status))

    fields = [
        ("e0", T.ENUM, dict(enum_cls=Status, enum_by_value=values, enum_by_name=names)),
        ("a", T.STR, dict(pattern=Changes())),
        ("e", T.ENUM, dict(enum_cls=Status, enum_by_value=values, enum_by_name=names)),
    ]
    plan, reference = plans(fields)
    for change in ("add", "replace", "names", "subclass", "drop", "clear"):
        for token in ('"late"', '"open"', '"LATE"', '"paid"', '"OPEN"'):
            text = '{"e0": "open", "a": "%s", "e": %s}' % (change, token)
            assert_like_model(plan, reference, text, reset=reset)


def test_lines_read_before_a_change_are_looked_up_after_it():
    # Every line is read before any is validated: a token of a later line must meet the map as
    # the callback of an earlier line left it, as under execute().
    values = by_value(Status)

    class Adds:
        def search(self, text):
            values["late"] = Status.PAID
            return text

    line = [
        ("a", T.STR, dict(pattern=Adds())),
        ("e", T.ENUM, dict(enum_cls=Status, enum_by_value=values, enum_by_name={})),
    ]
    inner, inner_reference = plans(line)
    plan = add(de.FieldPlan(), "lines", T.NESTED, C.LIST, nested_plan=inner)
    reference = add(model.FieldPlanModel(), "lines", T.NESTED, C.LIST, nested_plan=inner_reference)
    text = '{"lines": [{"e": "open", "a": "x"}, {"e": "late", "a": "y"}]}'
    assert_like_model(plan, reference, text, reset=lambda: values.pop("late", None))
    values.pop("late")
    assert plan.execute_json(text) == {
        "lines": [{"a": "x", "e": Status.OPEN}, {"a": "y", "e": Status.PAID}]
    }


def test_an_instance_check_given_to_the_metaclass_during_the_call_is_asked():
    class Meta(enum.EnumMeta):
        pass

    class Late(enum.Enum, metaclass=Meta):
        OPEN = "open"

    def check(cls, obj):
        calls.append(("late check", obj))
        return obj == "yes"

    class Gives:
        def search(self, text):
            if text == "give":
                Meta.__instancecheck__ = check
            return text

    def reset():
        if "__instancecheck__" in vars(Meta):
            del Meta.__instancecheck__
        # The plan has read the maps with the metaclass as it was.
        plan.execute_json('{"a": "x", "e": "open"}')

    fields = [
        ("a", T.STR, dict(pattern=Gives())),
        ("e", T.ENUM, dict(enum_cls=Late, enum_by_value=by_value(Late), enum_by_name={})),
    ]
    plan, reference = plans(fields)
    for text in ('{"a": "give", "e": "yes"}', '{"a": "give", "e": "open"}'):
        assert_like_model(plan, reference, text, reset=reset)
    reset()
    calls.clear()
    assert plan.execute_json('{"a": "give", "e": "yes"}') == {"a": "give", "e": "yes"}
    assert calls == [("late check", "yes")]


def test_a_metaclass_assigned_to_the_enum_class_later_is_asked():
    class Plain(enum.EnumMeta):
        pass

    class Asking(enum.EnumMeta):
        def __instancecheck__(cls, obj):
            calls.append(("asking", obj))
            return obj == "yes"

    class Moved(enum.Enum, metaclass=Plain):
        OPEN = "open"

    fields = [("e", T.ENUM, dict(enum_cls=Moved, enum_by_value=by_value(Moved), enum_by_name={}))]
    plan, reference = plans(fields)
    for text in ('{"e": "yes"}', '{"e": "open"}'):
        assert_like_model(plan, reference, text)
    Moved.__class__ = Asking
    for text in ('{"e": "yes"}', '{"e": "open"}'):
        assert_like_model(plan, reference, text)
    assert plan.execute_json('{"e": "yes"}') == {"e": "yes"}


def test_a_reentrant_call_that_reads_the_maps_again_leaves_the_outer_call_sound():
    values = by_value(Status)

    class Reenters:
        def search(self, text):
            values["late"] = Status.PAID
            values.pop("open", None)
            calls.append(("inner", plan.execute_json('{"a": "-", "e": "late"}')))
            return text

    def reset():
        values.update(by_value(Status))
        values.pop("late", None)

    plan, reference = plans(
        [
            ("a", T.STR, dict(pattern=Reenters())),
            ("e", T.ENUM, dict(enum_cls=Status, enum_by_value=values, enum_by_name={})),
        ]
    )
    for token in ('"late"', '"open"', '"paid"'):
        text = '{"a": "x", "e": %s}' % token
        reset()
        got = native_outcome(lambda: plan.execute_json(text))  # noqa: B023
        reset()
        assert_same_outcome(got, native_outcome(lambda: plan.execute(json.loads(text))))  # noqa: B023
        reset()
        assert_same_outcome(got, model_outcome(lambda: reference.execute(json.loads(text))))  # noqa: B023


# ---- choices ------------------------------------------------------------------------------------

CHOICES = {
    "frozenset of str": frozenset({"a", "b", "caf\u00e9", "", "\ud800"}),
    "frozenset of mixed types": frozenset({"a", 1, 2.5, None, (1, 2), False}),
    "frozenset with a str subclass": frozenset({Text("a"), "b"}),
    "frozenset with a speaking key": frozenset({Loud("a"), "b"}),
    "frozenset with a colliding key": frozenset({Collide("a"), "b"}),
    "empty frozenset": frozenset(),
    "set": {"a", "b"},
    "list": ["a", "b"],
}
CHOICE_TOKENS = [
    '"a"', '"b"', '"\\u0061"', '"caf\u00e9"', '"caf\\u00e9"', '""', '"\\ud800"', '"z"', '"ab"',
    "1", "2.5", "null", "true", "[1, 2]",
]  # fmt: skip


@pytest.mark.parametrize("choices", list(CHOICES.values()), ids=list(CHOICES))
def test_every_choice_set_and_token_gives_what_the_rule_gives(choices):
    plan, reference = plans(
        [
            ("a", T.STR, dict(pattern=Search())),
            ("c", T.CHOICE, dict(choices=choices)),
            ("n", T.INT, dict(min_value=Bound())),
        ]
    )
    for token in CHOICE_TOKENS:
        for _ in range(2):
            assert_like_model(plan, reference, '{"a": "x", "c": %s, "n": 1}' % token)


def test_a_set_of_choices_changed_between_calls_is_seen():
    choices = {"a", "b"}
    plan, reference = plans([("c", T.CHOICE, dict(choices=choices))])
    for change in (lambda: choices.add("z"), lambda: choices.discard("a"), choices.clear):
        change()
        for token in ('"a"', '"z"'):
            assert_like_model(plan, reference, '{"c": %s}' % token)


def test_a_choice_found_by_its_token_is_an_equal_exact_str():
    plan = add(de.FieldPlan(), "c", T.CHOICE, choices=frozenset({"fiction", "poetry"}))
    got = plan.execute_json(b'{"c": "poetry"}')["c"]
    assert type(got) is str and got == "poetry"
    payload = {"c": "".join(["po", "etry"])}
    assert plan.execute(payload)["c"] is payload["c"]  # execute keeps the payload's own


# ---- memory -------------------------------------------------------------------------------------


def leak_plan():
    values = by_value(Status)

    class Toggles:
        # Changes the map on every call: each call reads it again.
        def search(self, text):
            if "late" in values:
                del values["late"]
            else:
                values["late"] = Status.PAID
            return text

    plan = de.FieldPlan()
    add(plan, "a", T.STR, pattern=Toggles())
    add(plan, "e", T.ENUM, enum_cls=Status, enum_by_value=values, enum_by_name=by_name(Status))
    add(plan, "c", T.CHOICE, choices=frozenset({"a", "caf\u00e9"}))
    line = add(
        de.FieldPlan(),
        "e",
        T.ENUM,
        enum_cls=Level,
        **dict(zip(("enum_by_value", "enum_by_name"), MAPS["both"](Level))),
    )
    add(plan, "lines", T.NESTED, C.LIST, nested_plan=line)
    return plan


@pytest.mark.parametrize(
    "text, handled",
    [
        ('{"a": "x", "e": "open", "c": "a", "lines": [{"e": "LOW"}, {"e": "HIGH"}]}', True),
        ('{"a": "x", "e": "caf\\u00e9", "c": "caf\u00e9", "lines": [{"e": 2}]}', True),
        ('{"a": "x", "e": "late", "c": "a"}', None),  # found on every other call
        ('{"a": "x", "e": "nope", "c": "a"}', False),
        ('{"a": "x", "e": "open", "c": "nope"}', False),
        ('{"a": "x", "e": "open", "c": "a", "lines": [{"e": "LOW"}, {"e": "x"}]}', False),
        ('{"a": "x", "e": "open", "e": "OPEN", "c": "a", "c": "a"}', True),
    ],
)
def test_no_leak_in_any_outcome(text, handled):
    plan = leak_plan()
    if handled is not None:
        assert (plan.execute_json(text) is not None) == handled
        assert (plan.execute(json.loads(text)) is not None) == handled
    payload = json.loads(text)

    def run():
        plan.execute_json(text)
        plan.execute_json(text.encode())
        plan.execute(payload)
        plan.explain_json(text)

    assert_no_leak(run, calls=300)
