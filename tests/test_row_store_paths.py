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
