"""Differential fuzzing of convert() and uuid_from_string() against the reference model."""

import model
import pytest
from fuzzing import (
    FUZZ,
    Size,
    assert_same_outcome,
    fuzz_settings,
    model_outcome,
    native_outcome,
    reachable_ids,
    scalars,
    texts,
    uuid_texts,
    values,
)
from hypothesis import example, given
from hypothesis import strategies as st
from velmora import _dataengine as de

CODES = list(range(12)) + [12, 14, 17, 18, 255]
raws = st.one_of(scalars, scalars, values)


def check_convert(code, raw):
    assert_same_outcome(
        native_outcome(lambda: de.convert(code, raw), none_declines=False),
        model_outcome(lambda: model.convert(code, raw)),
        reachable_ids(raw),
    )


@pytest.mark.parametrize("code", CODES)
@FUZZ
@given(raw=raws)
def test_convert_agrees_with_the_model(code, raw):
    check_convert(code, raw)


@FUZZ
@given(
    code=st.one_of(
        st.sampled_from([256, 257, -1, -256, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1]),
        st.integers(-(2**32), 2**32),
        st.booleans(),
        st.sampled_from(list(Size)),
        st.sampled_from([1.0, "1", None, b"\x01"]),
    ),
    raw=raws,
)
@example(code=8 + 256, raw=0.1)
def test_convert_takes_the_low_byte_of_a_32_bit_code(code, raw):
    check_convert(code, raw)


@fuzz_settings(2000)
@given(text=st.one_of(uuid_texts(), uuid_texts(), texts, values))
def test_uuid_from_string_agrees_with_the_model(text):
    native = native_outcome(lambda: de.uuid_from_string(text))
    if text is None:  # refused by the binding before the fast path runs
        assert native[0] == "raise" and native[1] is TypeError
        return
    expected = model_outcome(lambda: model.uuid_fast_path(text))
    if expected[0] == "value" and expected[1] is None:
        expected = ("none",)
    assert_same_outcome(native, expected)
