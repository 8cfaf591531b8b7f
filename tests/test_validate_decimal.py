"""DECIMAL from text and numbers under every decimal context: a plan accepts exactly what the
framework's validator accepts, with the same decimal, and hydration reads what the framework's
converter reads. The constructor reads a plain literal exactly whatever the context says; with
InvalidOperation untrapped it returns NaN for everything else it cannot read, which must decline.
"""

import decimal
import gc
import sys
from pathlib import Path

import model
import pytest
from field_plans import DECLINED, T, one_field
from fuzzing import assert_same_outcome, model_outcome, native_outcome
from helpers import assert_no_leak, assert_runs_clean, in_child
from hydration_cases import make_plan
from hypothesis import given
from hypothesis import strategies as st
from velmora import _dataengine as de

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "demo"))

import datalayer as fw  # noqa: E402

D = decimal.Decimal
SIGNALS = [
    decimal.Clamped,
    decimal.DivisionByZero,
    decimal.Inexact,
    decimal.Overflow,
    decimal.Rounded,
    decimal.Subnormal,
    decimal.Underflow,
    decimal.FloatOperation,
    decimal.InvalidOperation,
]


def _context(prec=None, emax=None, emin=None, traps=None):
    ctx = decimal.Context()
    if prec is not None:
        ctx.prec = prec
    if emax is not None:
        ctx.Emax, ctx.Emin = emax, emin
    for signal, on in (traps or {}).items():
        ctx.traps[signal] = on
    return ctx


# Each context changes what a decimal operation may signal; the constructor reads text in its
# own exact context, so only the traps change what a plain literal gives.
CONTEXTS = {
    "default": lambda: _context(),
    "InvalidOperation untrapped": lambda: _context(traps={decimal.InvalidOperation: False}),
    "nothing trapped": lambda: _context(traps=dict.fromkeys(SIGNALS, False)),
    "everything trapped": lambda: _context(traps=dict.fromkeys(SIGNALS, True)),
    "Emax 5, Emin -5": lambda: _context(emax=5, emin=-5),
    "precision 1": lambda: _context(prec=1),
    "precision 1, Emax 1, nothing trapped": lambda: _context(
        prec=1, emax=1, emin=-1, traps=dict.fromkeys(SIGNALS, False)
    ),
}

LITERALS = [
    # plain literals: [sign]digits[.digits][(e|E)[sign]digits]
    "0",
    "7",
    "-7",
    "+7",
    "007",
    "-0",
    "1.50",
    "-0.00",
    "0.001",
    "123.456",
    "99999.99",
    "100000.00",
    "1e5",
    "1E5",
    "1e+5",
    "1E-5",
    "12.50E-3",
    "0e7",
    "1e0000000000000000000000005",
    "9" * 60,
    "9" * 30 + "e-40",
    # exponents near and past what the constructor reads exactly
    "1e100000000000000000",
    "1e100000000000000001",
    "1e999999999999999999",
    "1e1000000000000000000",
    "1E+1000000000000000000",
    "1e-999999999999999999",
    "1e-1000000000000000000",
    "0e-2999999999999999999",
    "123e999999999999999998",
    # other forms the constructor reads
    ".5",
    "5.",
    "+.5e+1",
    " 1 ",
    "\t2.5\n",
    "1_000",
    "1__0.0_1",
    "1e1_0",
    "١٢٫٥",
    "１２",
    # NaN, infinities and text that is not a number
    "NaN",
    "-nan",
    "sNaN",
    "NaN123",
    "Inf",
    "-Infinity",
    "abc",
    "",
    "-",
    "1e",
    "1e+",
    "e5",
    "1.2.3",
    "1e5.5",
    "0x10",
    "1 2",
    "1\x00",
]
INTS = [0, 7, -7, 12345, 10**18, -(2**63), 2**63, 10**40]

CONSTRAINTS = {
    "none": {},
    "max_digits 3": {"max_digits": 3},
    "decimal_places 2": {"decimal_places": 2},
    "max_digits 7, decimal_places 2": {"max_digits": 7, "decimal_places": 2},
    "min_value 0": {"min_value": D(0)},
    "max_value 1E+10, decimal_places 0": {"max_value": D("1E+10"), "decimal_places": 0},
}


def _schema(constraints):
    """A one-field schema of the framework: its validator and the plan it compiles to."""
    return type("OneDecimal", (fw.Schema,), {"d": fw.DecimalField(**constraints)})


def _python(schema, payload):
    try:
        return schema.validate_python(payload)
    except fw.ValidationError:
        return DECLINED


@pytest.mark.parametrize("context", CONTEXTS)
@pytest.mark.parametrize("constraints", CONSTRAINTS)
def test_the_plan_accepts_what_the_validator_accepts(context, constraints):
    schema = _schema(CONSTRAINTS[constraints])
    for value in LITERALS + INTS:
        payload = {"d": value}
        with decimal.localcontext(CONTEXTS[context]()):
            native = schema.validate_native(payload)
            python = _python(schema, payload)
        if python is DECLINED:
            assert native is None, (value, native)
        else:
            assert native is not None, value
            assert native["d"].as_tuple() == python["d"].as_tuple(), value


@pytest.mark.parametrize("context", CONTEXTS)
def test_the_plan_and_the_model_agree(context):
    plan = one_field(T.DECIMAL, max_digits=7, decimal_places=2, min_value=D(-1))
    reference = model.FieldPlanModel()
    reference.add(
        "f", model.DECIMAL, 0, 0, None, D(-1), None, -1, -1, max_digits=7, decimal_places=2
    )
    for value in LITERALS + INTS:
        with decimal.localcontext(CONTEXTS[context]()):
            native = native_outcome(lambda: plan.execute({"f": value}))
            expected = model_outcome(lambda: reference.execute({"f": value}))
        try:
            assert_same_outcome(native, expected)
        except AssertionError as e:
            raise AssertionError(f"{value!r}: {e}") from None


def test_nan_from_untrapped_text_declines():
    plan = one_field(T.DECIMAL)
    with decimal.localcontext() as ctx:
        ctx.traps[decimal.InvalidOperation] = False
        assert plan.execute({"f": "abc"}) is None
        assert plan.execute({"f": "1E+1000000000000000000"}) is None
        assert plan.execute({"f": "1.50"}) == {"f": D("1.50")}


@pytest.mark.parametrize("context", CONTEXTS)
def test_hydration_reads_what_the_converter_reads(context):
    plan = make_plan([("d", "d", T.DECIMAL, 0)])
    for value in LITERALS + INTS + [0.1, -2.5e-7, D("1.20"), D("NaN")]:
        with decimal.localcontext(CONTEXTS[context]()):
            native = native_outcome(lambda: plan.execute([{"d": value}]))
            expected = model_outcome(lambda: model.hydrate_value(model.DECIMAL, value))
        if expected[0] == "value":
            assert native[0] == "value", (value, native)
            got = native[1][0].d
            assert got is None if expected[1] is None else got.as_tuple() == expected[1].as_tuple()
        else:
            assert native[0] == "none", (value, native)


def test_the_context_sees_the_constructor_s_signals():
    # The flags a constructor raises are set on the caller's context, as calling Decimal() sets
    # them: the plan reads the text the same way.
    with decimal.localcontext() as ctx:
        ctx.traps[decimal.InvalidOperation] = False
        ctx.clear_flags()
        assert one_field(T.DECIMAL).execute({"f": "x"}) is None
        assert ctx.flags[decimal.InvalidOperation]


def _decimal_texts():
    digits = st.text("0123456789", min_size=1, max_size=30)
    literal = st.builds(
        lambda sign, whole, fraction, exponent: sign + whole + fraction + exponent,
        st.sampled_from(["", "+", "-"]),
        digits,
        st.one_of(st.just(""), digits.map(lambda d: "." + d)),
        st.one_of(
            st.just(""),
            st.builds(
                lambda e, sign, n: e + sign + str(n),
                st.sampled_from("eE"),
                st.sampled_from(["", "+", "-"]),
                st.one_of(st.integers(0, 400), st.integers(0, 2 * 10**18)),
            ),
        ),
    )
    return st.one_of(
        literal,
        st.text(alphabet="0123456789.eE+-_ naNifIty", max_size=14),
        st.decimals(allow_nan=True, allow_infinity=True).map(str),
    )


@given(
    text=_decimal_texts(),
    context=st.sampled_from(sorted(CONTEXTS)),
    constraints=st.sampled_from(sorted(CONSTRAINTS)),
)
def test_any_text_as_the_validator_and_the_converter_read_it(text, context, constraints):
    schema = _schema(CONSTRAINTS[constraints])
    row_plan = make_plan([("d", "d", T.DECIMAL, 0)])
    with decimal.localcontext(CONTEXTS[context]()):
        native = schema.validate_native({"d": text})
        python = _python(schema, {"d": text})
        hydrated = native_outcome(lambda: row_plan.execute([{"d": text}]))
        converted = model_outcome(lambda: model.hydrate_value(model.DECIMAL, text))
    if python is DECLINED:
        assert native is None
    else:
        assert native is not None and native["d"].as_tuple() == python["d"].as_tuple()
    if converted[0] == "value":
        got = hydrated[1][0].d
        assert got is None if converted[1] is None else got.as_tuple() == converted[1].as_tuple()
    else:
        assert hydrated[0] == "none"


@pytest.mark.parametrize(
    "value", ["1.50", "1E+1000000000000000000", "abc", 7, 10**40, D("2.5")], ids=repr
)
@pytest.mark.parametrize("untrapped", [False, True], ids=["trapped", "untrapped"])
def test_no_leak_in_any_outcome(value, untrapped):
    plan = one_field(T.DECIMAL, max_digits=3, decimal_places=1)
    rows = make_plan([("d", "d", T.DECIMAL, 0)])
    with decimal.localcontext() as ctx:
        ctx.traps[decimal.InvalidOperation] = not untrapped
        assert_no_leak(lambda: (plan.execute({"f": value}), rows.execute([{"d": value}])), 500)


@in_child
def test_a_signal_class_that_runs_python_can_reenter():
    # Raising the constructor's signal runs the signal class's __init__, here Python code that
    # validates and hydrates decimals again, and looks at every object the collector tracks,
    # while the outer constructor call is under way.
    plan = de.FieldPlan()
    plan.add("d", T.DECIMAL, 0, 0, None, None, None, -1, -1, max_digits=5)
    rows = de.RowPlan()
    rows.set_model(type("M", (), {}), lambda *a, **k: None, "M")
    rows.add("d", "d", T.DECIMAL, 0)
    seen = []

    def init(self, *args):
        Exception.__init__(self, *args)
        if len(seen) < 50:
            seen.append(plan.execute({"d": "1.25"}))
            seen.append(rows.execute([{"d": "bad"}]))
            seen.append(rows.execute([{"d": "3.5"}])[0].d)
            for o in gc.get_objects():
                if type(o) is tuple:
                    repr(o)

    decimal.InvalidOperation.__init__ = init
    for _ in range(20):
        assert plan.execute({"d": "x"}) is None
        assert rows.execute([{"d": "x"}]) is None
        assert plan.execute({"d": "2.5"}) == {"d": decimal.Decimal("2.5")}
    assert seen and all(
        s in (None, {"d": decimal.Decimal("1.25")}, decimal.Decimal("3.5")) for s in seen
    ), seen


def test_a_python_decimal_class_is_called_and_asked():
    # Without the C implementation the decimal class is the pure-Python one: it is called as it
    # is, and every decimal is asked whether it is finite.
    assert_runs_clean(
        """
        import sys
        sys.modules['_decimal'] = None
        import decimal
        assert decimal.Decimal is sys.modules['_pydecimal'].Decimal
        from velmora import _dataengine as de
        T = de.TypeCode
        plan = de.FieldPlan()
        plan.add('d', T.DECIMAL, 0, 0, None, None, None, -1, -1, max_digits=4, decimal_places=2)
        D = decimal.Decimal
        assert plan.execute({'d': '1.50'}) == {'d': D('1.50')}
        assert type(plan.execute({'d': '1.50'})['d']) is D
        assert plan.execute({'d': '1.505'}) is None
        assert plan.execute({'d': 'NaN'}) is None
        decimal.getcontext().traps[decimal.InvalidOperation] = False
        assert plan.execute({'d': 'abc'}) is None
        assert de.convert(T.DECIMAL, '2.5') == D('2.5')
        """
    )
