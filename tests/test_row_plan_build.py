import enum
import gc
import weakref

import pytest
from hydration_cases import FK, Model, T, make_plan, wrap
from velmora import _dataengine as de


def test_column_flags_group():
    assert (de.ColumnFlags.FK_WRAP, de.ColumnFlags.NULLABLE) == (1, 2)
    assert de.ColumnFlags.__doc__ == "Per-column flag bits for RowPlan."
    names = list(vars(de))
    assert names.index("ColumnFlags") < names.index("RowPlan")


def test_methods_in_registration_order():
    names = [
        n for n in vars(de.RowPlan) if n in {"__init__", "set_model", "add", "execute", "__len__"}
    ]
    assert names == ["__init__", "set_model", "add", "execute", "__len__"]
    assert de.RowPlan.execute.__doc__.endswith(
        "Hydrate a list of row dicts. Returns None to fall back to Python."
    )


def test_class_surface():
    plan = de.RowPlan()
    assert len(plan) == 0
    with pytest.raises(TypeError):
        de.RowPlan(1)
    with pytest.raises(AttributeError):
        plan.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(plan)

    class Derived(de.RowPlan):
        pass

    derived = Derived()
    derived.set_model(Model, wrap, "Model")
    derived.add("id", "id", T.INT, 0)
    assert len(derived) == 1 and derived.execute([{"id": 1}])[0].id == 1


def bound_to_model_m(plan, result):
    # Each argument reached its parameter: the class builds, the placeholder wraps, the name
    # is the owner's.
    assert result is None
    plan.add("id", "id", T.INT, FK)
    [obj] = plan.execute([{"id": 5}])
    assert type(obj) is Model and obj.id == ("wrapped", 5, "id", "M")


def one_text_column(plan, result):
    # key "k" read into attribute "a" as STR, without flags (so not wrapped).
    assert result is None and len(plan) == 1
    plan.set_model(Model, wrap, "M")
    [obj] = plan.execute([{"k": "x"}])
    assert vars(obj) == {"a": "x", "_original_values": {"a": "x"}}


def no_rows(plan, result):
    assert result == []


@pytest.mark.parametrize(
    "call, check",
    [
        (
            lambda p: p.set_model(model_cls=Model, related_not_loaded=wrap, model_name="M"),
            bound_to_model_m,
        ),
        (lambda p: p.set_model(Model, wrap, model_name="M"), bound_to_model_m),
        (lambda p: p.add(key="k", attr="a", code=1, flags=0), one_text_column),
        (lambda p: p.add("k", "a", 1, flags=0), one_text_column),
        (lambda p: p.execute(rows=[]), no_rows),
    ],
    ids=["set_model kw", "set_model mixed", "add kw", "add mixed", "execute kw"],
)
def test_every_parameter_by_keyword(call, check):
    plan = de.RowPlan()
    check(plan, call(plan))


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.set_model(Model, wrap),
        lambda p: p.set_model(Model, wrap, "M", "extra"),
        lambda p: p.set_model(Model, wrap, name="M"),
        lambda p: p.add("k", "a", 1),
        lambda p: p.add("k", "a", 1, 0, 0),
        lambda p: p.add("k", "a", code=1, flag=0),
        lambda p: p.execute(),
        lambda p: p.execute([], []),
        lambda p: p.execute(row=[]),
    ],
    ids=[
        "set_model short",
        "set_model long",
        "set_model bad kw",
        "add short",
        "add long",
        "add bad kw",
        "execute short",
        "execute long",
        "execute bad kw",
    ],
)
def test_wrong_arity_or_keyword_is_refused(call):
    plan = de.RowPlan()
    with pytest.raises(TypeError):
        call(plan)
    assert len(plan) == 0


@pytest.mark.parametrize("position", range(3))
def test_set_model_refuses_none_and_keeps_binding(position):
    plan = make_plan([("id", "id", T.INT, FK)])
    args = [type("Other", (), {}), lambda v, **k: "other", "Other"]
    args[position] = None
    with pytest.raises(TypeError):
        plan.set_model(*args)
    [obj] = plan.execute([{"id": 1}])
    assert type(obj) is Model and obj.id == ("wrapped", 1, "id", "Model")


@pytest.mark.parametrize("position", range(4))
def test_add_refuses_none(position):
    plan = de.RowPlan()
    args = ["k", "a", 1, 0]
    args[position] = None
    with pytest.raises(TypeError):
        plan.add(*args)
    assert len(plan) == 0


@pytest.mark.parametrize("bad", [2**31, -(2**31) - 1, 2.0, "1", b"1", 1j, object()])
@pytest.mark.parametrize("position", [2, 3], ids=["code", "flags"])
def test_add_refuses_non_int32(bad, position):
    plan = de.RowPlan()
    args = ["k", "a", 1, 0]
    args[position] = bad
    with pytest.raises(TypeError):
        plan.add(*args)
    assert len(plan) == 0


class Code(enum.IntEnum):
    DATETIME = 6


class Index:
    def __index__(self):
        return 256 + 6


DT_TEXT = "2024-01-02T03:04:05"

# (code, flags, raw value, what execute does with it): the low 8 bits decide
LOW_BITS = [
    (257, 0, 5, "same"),  # STR: the value as it is
    (True, 0, 5, "same"),  # STR through __index__
    (256, 0, 5, "decline"),  # PASSTHROUGH
    (-1, 0, 5, "decline"),  # UNSUPPORTED
    (2**31 - 1, 0, 5, "decline"),  # 255
    (-(2**31), 0, 5, "decline"),  # 0
    (256 + 6, 0, DT_TEXT, "parsed"),
    (Code.DATETIME, 0, DT_TEXT, "parsed"),
    (Index(), 0, DT_TEXT, "parsed"),
    (-256 + 6, 0, DT_TEXT, "parsed"),
    (2, 257, 5, "wrapped"),
    (2, -1, 5, "wrapped"),
    (2, True, 5, "wrapped"),
    (2, 256, 5, "same"),
    (2, 2, 5, "same"),  # NULLABLE is stored, never read
    (2, 0xFE, 5, "same"),
]


@pytest.mark.parametrize("code, flags, raw, effect", LOW_BITS)
def test_code_and_flags_keep_their_low_8_bits(code, flags, raw, effect):
    plan = make_plan([])
    plan.add("v", "v", code, flags)
    assert len(plan) == 1
    result = plan.execute([{"v": raw}])
    if effect == "decline":
        assert result is None
        return
    value = result[0].v
    if effect == "same":
        assert value is raw
    elif effect == "parsed":
        assert value.isoformat() == DT_TEXT
    else:
        assert value == ("wrapped", raw, "v", "Model")


def test_len_counts_every_add_whatever_the_arguments():
    plan = de.RowPlan()
    odd = [("k", "k", 1, 0), ("k", "k", 1, 0), (object(), 5, 200, 255), ([], {}, 0, 0)]
    for n, column in enumerate(odd, 1):
        plan.add(*column)
        assert len(plan) == n
    plan.set_model(Model, wrap, "M")
    assert len(plan) == 4


def test_set_model_twice_replaces_the_whole_binding():
    class First:
        pass

    class Second:
        pass

    plan = de.RowPlan()
    plan.add("id", "id", T.INT, FK)
    plan.set_model(First, lambda v, **k: ("first", k["owner_model_name"]), "first")
    plan.add("n", "n", T.INT, 0)
    plan.set_model(Second, lambda v, **k: ("second", k["owner_model_name"]), "second")
    assert len(plan) == 2
    [obj] = plan.execute([{"id": 1, "n": 2}])
    assert type(obj) is Second and obj.id == ("second", "second") and obj.n == 2


def test_set_model_before_and_after_execute():
    plan = make_plan([("id", "id", T.INT, 0)])
    assert type(plan.execute([{"id": 1}])[0]) is Model

    class Later:
        pass

    plan.set_model(Later, wrap, "Later")
    plan.add("n", "n", T.INT, 0)
    [obj] = plan.execute([{"id": 1, "n": 2}])
    assert type(obj) is Later and vars(obj)["n"] == 2


def test_same_objects_bound_twice_stay_alive():
    class Bound:
        pass

    def placeholder(value, **kw):
        return value

    class Name(str):
        pass

    name = Name("Bound")
    refs = [weakref.ref(o) for o in (Bound, placeholder, name)]
    plan = de.RowPlan()
    plan.set_model(Bound, placeholder, name)
    plan.set_model(Bound, placeholder, name)
    plan.add("id", "id", T.INT, FK)
    del Bound, placeholder, name
    gc.collect()
    assert all(r() is not None for r in refs)
    [obj] = plan.execute([{"id": 3}])
    assert obj.id == 3 and type(obj).__name__ == "Bound"
    del obj, plan
    gc.collect()
    assert all(r() is None for r in refs)


def test_int_as_model_class_surfaces_at_first_dict_row():
    plan = make_plan([("id", "id", T.INT, 0)], model=42)
    assert plan.execute([]) == []
    assert plan.execute([7]) is None
    with pytest.raises(TypeError):
        plan.execute([{"id": 1}])


class NewLookupFails(type):
    def __getattribute__(cls, name):
        if name == "__new__":
            raise LookupError("no __new__ here")
        return super().__getattribute__(name)


class Hidden(metaclass=NewLookupFails):
    pass


def test_failed_new_lookup_leaves_no_constructor():
    plan = make_plan([("id", "id", T.INT, 0)])
    with pytest.raises(LookupError):
        plan.set_model(Hidden, wrap, "Hidden")
    assert plan.execute([]) == []
    assert plan.execute([1]) is None
    with pytest.raises(SystemError):
        plan.execute([{"id": 1}])
    plan.set_model(Model, wrap, "Model")
    assert plan.execute([{"id": 1}])[0].id == 1


def test_unbound_plan():
    plan = de.RowPlan()
    plan.add("id", "id", T.INT, 0)
    assert plan.execute([]) == []
    assert plan.execute(()) is None
    assert plan.execute([1, {"id": 1}]) is None
    for rows in ([{"id": 1}], [{}, 1], [{"other": 1}]):
        with pytest.raises(SystemError):
            plan.execute(rows)


def test_new_looked_up_once_per_binding():
    class Counting(type):
        lookups = 0

        def __getattribute__(cls, name):
            if name == "__new__":
                type(cls).lookups += 1
            return super().__getattribute__(name)

    class Counted(metaclass=Counting):
        pass

    plan = make_plan([("id", "id", T.INT, 0)], model=Counted)
    assert Counting.lookups == 1
    plan.execute([{"id": i} for i in range(5)])
    plan.execute([{"id": 1}])
    assert Counting.lookups == 1
