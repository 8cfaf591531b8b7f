"""How a row reaches its instance: the snapshot copied from the instance dict where no Python code
runs during the row, _original_values stored straight into the dict where the generic attribute
store would do just that. Each case compares the batch with the framework's own loop."""

import pytest
from velmora import _dataengine as de

T = de.TypeCode


def python_loop(model, columns, rows, related=None):
    out = []
    for row in rows:
        instance = model.__new__(model)
        own = object.__getattribute__(instance, "__dict__")
        snapshot = {}
        for key, attr, _code, flags in columns:
            value = row[key]
            if value is not None and flags & de.ColumnFlags.FK_WRAP:
                value = related(value, field_name=attr, owner_model_name=model.__name__)
            own[attr] = value
            snapshot[attr] = value
        instance._original_values = snapshot
        out.append(instance)
    return out


def plan_for(model, columns, related=None):
    plan = de.RowPlan()
    plan.set_model(model, related or (lambda v, **kw: ("ref", v)), model.__name__)
    for column in columns:
        plan.add(*column)
    return plan


def state(instance):
    return type(instance), dict(vars(instance)), list(vars(instance))


PURE = [("id", "id", T.INT, 0), ("title", "title", T.STR, 0), ("id", "again", T.INT, 0)]
ROWS = [{"id": i, "title": f"t{i}"} for i in range(5)]


class Plain:
    pass


class Seeded:
    def __new__(cls):
        self = super().__new__(cls)
        self.__dict__["seeded"] = 1
        return self


class Recording:
    log = []

    def __setattr__(self, name, value):
        Recording.log.append(name)
        super().__setattr__(name, value)


class Guarded:
    @property
    def _original_values(self):
        return self.__dict__["_kept"]

    @_original_values.setter
    def _original_values(self, value):
        self.__dict__["_kept"] = dict(value, via="property")


class Slotted:
    __slots__ = ("__dict__", "_original_values")


class ClassDefault:
    _original_values = None  # not a descriptor: the generic store still writes the instance


@pytest.mark.parametrize("model", [Plain, Seeded, Recording, Guarded, Slotted, ClassDefault])
def test_each_model_kind_gets_what_the_python_loop_gives(model):
    Recording.log.clear()
    got = plan_for(model, PURE).execute(ROWS)
    log = list(Recording.log)
    Recording.log.clear()
    want = python_loop(model, PURE, ROWS)
    assert [state(i) for i in got] == [state(i) for i in want]
    assert [i._original_values for i in got] == [i._original_values for i in want]
    assert log == Recording.log


def test_snapshot_is_a_separate_dict_with_the_columns_in_order():
    (instance,) = plan_for(Plain, PURE).execute(ROWS[:1])
    snapshot = instance._original_values
    assert type(snapshot) is dict and list(snapshot) == ["id", "title", "again"]
    snapshot["id"] = -1
    assert instance.id == 0


def test_a_class_changed_by_new_during_the_batch_is_seen_from_the_next_row():
    class Model:
        made = 0

        def __new__(cls):
            Model.made += 1
            if Model.made == 3:
                Model._original_values = property(
                    lambda self: self.__dict__["_k"],
                    lambda self, v: self.__dict__.__setitem__("_k", ("via property", v)),
                )
            return object.__new__(cls)

    got = plan_for(Model, PURE).execute(ROWS)
    assert ["_original_values" in vars(i) for i in got] == [True, True, False, False, False]
    assert ["_k" in vars(i) for i in got] == [False, False, True, True, True]


def test_a_setattr_added_by_a_placeholder_is_used_for_the_following_rows():
    class Model:
        pass

    seen = []

    def related(value, *, field_name, owner_model_name):
        if value == 2:

            def setattr_(self, name, v):
                seen.append(name)
                object.__setattr__(self, name, v)

            Model.__setattr__ = setattr_
        return ("ref", value)

    columns = [("id", "id", T.INT, de.ColumnFlags.FK_WRAP), ("title", "title", T.STR, 0)]
    got = plan_for(Model, columns, related).execute(ROWS)
    assert seen == ["_original_values"] * 3  # rows 2, 3 and 4
    assert [i._original_values for i in got] == [
        {"id": ("ref", n), "title": f"t{n}"} for n in range(5)
    ]


def test_non_str_keys_and_attributes_take_the_general_path():
    columns = [(1, "one", T.INT, 0), ("t", 2, T.STR, 0)]
    (instance,) = plan_for(Plain, columns).execute([{1: 10, "t": "x"}])
    assert vars(instance) == {"one": 10, 2: "x", "_original_values": {"one": 10, 2: "x"}}


# --- Python code that reaches the instance in the middle of its row ----------------------------
#
# A plan whose columns and keys run no Python code of their own can still meet some: a row key
# whose __eq__ the lookup calls, a value whose __str__ or __bool__ the conversion calls. Whatever
# that code does to the instance, the snapshot holds exactly the stored values and lands in the
# instance's dict of the moment, as the framework's own loop has it.


class Made:
    """A model whose instances a callback can reach: the last one made."""

    made = []

    def __new__(cls):
        instance = object.__new__(cls)
        Made.made.append(instance)
        return instance


class Action:
    """What the callback does to the instance being filled (set per test)."""

    run = None

    @staticmethod
    def fire():
        if Made.made and Action.run:
            Action.run(Made.made[-1])


class CollidingKey:
    """A row key with the hash of 'k' that equals nothing: the lookup of 'k' calls its __eq__."""

    def __hash__(self):
        return hash("k")

    def __eq__(self, other):
        Action.fire()
        return False


class CollidingStr(str):
    def __hash__(self):
        return hash("k")

    def __eq__(self, other):
        Action.fire()
        return False


class Priced:
    """A DECIMAL value whose text form is Python code."""

    def __str__(self):
        Action.fire()
        return "1"


class Truthy:
    def __bool__(self):
        Action.fire()
        return True


ACTIONS = {
    "adds an attribute": lambda inst: setattr(inst, "extra", 1),
    "replaces __dict__": lambda inst: setattr(inst, "__dict__", {}),
    "replaces __dict__ with its values": lambda inst: setattr(inst, "__dict__", dict(vars(inst))),
    "deletes a column": lambda inst: vars(inst).pop("v", None),
    "moves the first column last": lambda inst: move_first_last(vars(inst)),
}


def move_first_last(d):
    if d:
        first = next(iter(d))
        d[first] = d.pop(first)


# (rows for execute or execute_tuples, columns): the row meets Python code at the column "v".
MEETINGS = {
    "row key with __eq__": ("execute", [{CollidingKey(): 0, "k": 1}], [("k", "v", T.INT, 0)]),
    "str subclass row key": ("execute", [{CollidingStr("x"): 0, "k": 1}], [("k", "v", T.INT, 0)]),
    "decimal from __str__, dict": (
        "execute",
        [{"i": 7, "k": Priced(), "j": 8}],
        [("i", "i", T.INT, 0), ("k", "v", T.DECIMAL, 0), ("j", "j", T.INT, 0)],
    ),
    "decimal from __str__, tuple": (
        "execute_tuples",
        [(7, Priced(), 8)],
        [("i", "i", T.INT, 0), ("k", "v", T.DECIMAL, 0), ("j", "j", T.INT, 0)],
    ),
    "bool from __bool__, list": (
        "execute_tuples",
        [[Truthy(), 8]],
        [("k", "v", T.BOOL, 0), ("j", "j", T.INT, 0)],
    ),
}


def framework_loop(rows, columns, method):
    """The framework's own hydration of the same rows (converting as the plan's rules do)."""
    from decimal import Decimal

    convert = {T.INT: lambda v: v, T.DECIMAL: lambda v: Decimal(str(v)), T.BOOL: bool}
    out = []
    for row in rows:
        instance = Made.__new__(Made)
        own = object.__getattribute__(instance, "__dict__")
        snapshot = {}
        for i, (key, attr, code, _flags) in enumerate(columns):
            raw = row[i] if method == "execute_tuples" else dict.get(row, key)
            own[attr] = snapshot[attr] = convert[code](raw)
        instance._original_values = snapshot
        out.append(instance)
    return out


@pytest.mark.parametrize("action", list(ACTIONS))
@pytest.mark.parametrize("meeting", list(MEETINGS))
def test_python_code_met_mid_row_changes_what_it_changes_and_no_more(meeting, action):
    method, rows, columns = MEETINGS[meeting]
    plan = plan_for(Made, columns)
    Action.run = ACTIONS[action]
    try:
        Made.made.clear()
        got = getattr(plan, method)(rows)
        Made.made.clear()
        want = framework_loop(rows, columns, method)
    finally:
        Action.run = None
        Made.made.clear()
    assert [state(i) for i in got] == [state(i) for i in want]
    assert [i._original_values for i in got] == [i._original_values for i in want]
    assert [list(i._original_values) for i in got] == [list(i._original_values) for i in want]


def test_the_reported_cases():
    made = []

    class M:
        def __new__(cls):
            o = object.__new__(cls)
            made.append(o)
            return o

    class Key:
        action = None

        def __hash__(self):
            return hash("k")

        def __eq__(self, other):
            if made and Key.action:
                Key.action(made[-1])
            return False

    row = {Key(): 0, "k": 1}
    p = de.RowPlan()
    p.set_model(M, lambda *a, **k: None, "M")
    p.add("k", "v", T.INT, 0)
    Key.action = lambda inst: setattr(inst, "extra", 1)
    assert p.execute([row])[0]._original_values == {"v": 1}
    Key.action = lambda inst: setattr(inst, "__dict__", {})
    inst = p.execute([row])[0]
    assert vars(inst) == {"_original_values": {"v": 1}}


class HidingDict(dict):
    """An instance dict whose own methods hide its content from a copy made through them."""

    def __iter__(self):
        return iter(())

    def keys(self):
        return []


class WithHidingDict:
    def __new__(cls):
        o = object.__new__(cls)
        o.__dict__ = HidingDict()
        return o


@pytest.mark.parametrize("method, rows", [("execute", [{"k": 1}]), ("execute_tuples", [(1,)])])
def test_a_dict_subclass_instance_dict_is_not_copied_through_its_methods(method, rows):
    plan = plan_for(WithHidingDict, [("k", "v", T.INT, 0)])
    (inst,) = getattr(plan, method)(rows)
    assert type(inst._original_values) is dict and inst._original_values == {"v": 1}
    assert dict.items(vars(inst)) == {"v": 1, "_original_values": {"v": 1}}.items()
