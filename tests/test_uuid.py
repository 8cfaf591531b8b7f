"""uuid_from_string: the canonical text forms built natively, everything else declined."""

import copy
import itertools
import pickle
import uuid
import weakref

import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from velmora import _dataengine as de

HEX = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"
DIGITS = HEX.replace("-", "")


def forms(hyphenated):
    """Every accepted spelling of one hyphenated UUID text, with a readable id."""
    out = []
    for case, hyphens, braces, urn in itertools.product(
        ("lower", "upper", "mixed"), (True, False), (False, True), (False, True)
    ):
        text = hyphenated if hyphens else hyphenated.replace("-", "")
        if case == "upper":
            text = text.upper()
        elif case == "mixed":
            text = "".join(c.upper() if i % 2 else c for i, c in enumerate(text))
        if braces:
            text = "{" + text + "}"
        if urn:
            text = "urn:uuid:" + text
        out.append(text)
    return out


ACCEPTED = forms(HEX)


def assert_same_uuid(got, text):
    want = uuid.UUID(text)
    assert type(got) is uuid.UUID
    assert got == want
    assert got.int == want.int
    assert hash(got) == hash(want)
    assert got.is_safe is uuid.SafeUUID.unknown


@pytest.mark.parametrize("text", ACCEPTED, ids=[f"{len(t)}:{t}" for t in ACCEPTED])
def test_accepted_forms_match_the_constructor(text):
    assert_same_uuid(de.uuid_from_string(text), text)


def test_accepted_lengths():
    assert sorted({len(t) for t in ACCEPTED}) == [32, 34, 36, 38, 41, 43, 45, 47]


DECLINED = {
    # Hyphens anywhere but 8-4-4-4-12, or only some of them; uuid.UUID accepts several of these.
    "hyphen-shifted": "0a1b2c3d4-e5f-6a7b-8c9d-0e1f2a3b4c5d",
    "hyphens-partial": "0a1b2c3d4e5f-6a7b-8c9d-0e1f2a3b4c5d",
    "hyphen-only-first": "0a1b2c3d-4e5f6a7b8c9d0e1f2a3b4c5d",
    "hyphens-doubled": "0a1b2c3d--4e5f-6a7b-8c9d-0e1f2a3b4c5",
    "hyphens-every-four": "0a1b-2c3d-4e5f-6a7b-8c9d-0e1f-2a3b-4c5d",
    "hyphen-at-start": "-0a1b2c3d4e5f-6a7b-8c9d-0e1f2a3b4c5",
    "hyphen-in-group": "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c-d",
    # 36 characters with one of the four hyphens replaced by a digit or another character.
    **{f"digit-at-{i}": HEX[:i] + "0" + HEX[i + 1 :] for i in (8, 13, 18, 23)},
    **{f"colon-at-{i}": HEX[:i] + ":" + HEX[i + 1 :] for i in (8, 13, 18, 23)},
    # Prefixes other than lower-case urn:uuid:.
    "uuid-prefix": "uuid:" + HEX,
    "urn-prefix": "urn:" + HEX,
    "urn-capitals": "URN:UUID:" + HEX,
    "urn-mixed-case": "urn:UUID:" + HEX,
    "urn-inside-braces": "{urn:uuid:" + HEX + "}",
    "urn-twice": "urn:uuid:urn:uuid:" + HEX,
    "urn-alone": "urn:uuid:",
    "urn-one-char": "urn:uuid:a",
    # Braces.
    "open-brace-only": "{" + HEX,
    "close-brace-only": HEX + "}",
    "two-pairs": "{{" + HEX + "}}",
    "reversed-braces": "}" + HEX + "{",
    "empty-braces": "{}",
    "brackets": "[" + HEX + "]",
    # White space and lengths.
    "leading-space": " " + HEX,
    "trailing-space": HEX + " ",
    "trailing-newline": DIGITS + "\n",
    "empty": "",
    "one-char": "a",
    "31-digits": DIGITS[:-1],
    "33-digits": DIGITS + "0",
    "35-hyphenated": HEX[:-1],
    "37-hyphenated": HEX + "0",
    # Not hex digits, including what int(x, 16) would take.
    "letter-g": "g" + DIGITS[1:],
    "0x-prefix": "0x" + DIGITS[2:],
    "sign": "+" + DIGITS[1:],
    "underscore": DIGITS[:4] + "_" + DIGITS[5:],
    "space-inside": DIGITS[:4] + " " + DIGITS[5:],
    "nul-inside": DIGITS[:4] + "\0" + DIGITS[5:],
    "nul-for-hyphen": HEX[:8] + "\0" + HEX[9:],
    "hyphenated-bad-group-1": "0a1b2c3x-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
    "hyphenated-bad-group-2": "0a1b2c3d-4e5x-6a7b-8c9d-0e1f2a3b4c5d",
    "hyphenated-bad-group-3": "0a1b2c3d-4e5f-6a7x-8c9d-0e1f2a3b4c5d",
    "hyphenated-bad-group-4": "0a1b2c3d-4e5f-6a7b-8c9x-0e1f2a3b4c5d",
    "hyphenated-bad-group-5": "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5x",
    # Non-ASCII: the UTF-8 bytes are never hex digits, even where int(x, 16) would read a digit.
    "accented": "\u00e9" + DIGITS[2:],
    "arabic-indic-digits": "\u0660" * 32,
    "fullwidth-digit": "\uff10" + DIGITS[1:],
    "non-ascii-brace": "\uff5b" + DIGITS + "}",
    "emoji": "\U0001f600" + DIGITS[4:],
}


@pytest.mark.parametrize("text", DECLINED.values(), ids=DECLINED.keys())
def test_other_texts_are_declined(text):
    assert de.uuid_from_string(text) is None


@pytest.mark.parametrize(
    "text",
    ["\ud800" * 32, DIGITS[:31] + "\udfff", "urn:uuid:" + HEX + "\ud800", "\udc80"],
    ids=["all-surrogates", "trailing-surrogate", "after-canonical", "one-surrogate"],
)
def test_lone_surrogates_raise_the_encoding_error(text):
    with pytest.raises(UnicodeEncodeError):
        de.uuid_from_string(text)


@pytest.mark.parametrize(
    "value",
    [
        123,
        0,
        1.5,
        DIGITS.encode(),
        bytearray(DIGITS.encode()),
        memoryview(DIGITS.encode()),
        uuid.UUID(HEX),
        [DIGITS],
        object(),
    ],
    ids=["int", "zero", "float", "bytes", "bytearray", "memoryview", "UUID", "list", "object"],
)
def test_non_str_raises_type_error(value):
    with pytest.raises(TypeError):
        de.uuid_from_string(value)


def test_none_is_refused_not_declined():
    with pytest.raises(TypeError):
        de.uuid_from_string(None)


class Text(str):
    def __str__(self):
        raise AssertionError("str() of the subclass was called")

    def __eq__(self, other):
        raise AssertionError("== of the subclass was called")

    __hash__ = str.__hash__


@pytest.mark.parametrize("text", [HEX, "{" + DIGITS.upper() + "}", "urn:uuid:" + HEX])
def test_str_subclass_reads_the_text_and_gives_a_plain_uuid(text):
    assert_same_uuid(de.uuid_from_string(Text(text)), text)


def test_str_subclass_with_non_canonical_text_is_declined():
    assert de.uuid_from_string(Text("uuid:" + HEX)) is None


@pytest.mark.parametrize(
    "value",
    [0, 1, 2**63, 2**64 - 1, 2**64, 2**127, 2**128 - 2, 2**128 - 1],
    ids=["0", "1", "2**63", "2**64-1", "2**64", "2**127", "2**128-2", "2**128-1"],
)
def test_extreme_values(value):
    text = f"{value:032x}"
    got = de.uuid_from_string(text)
    assert got.int == value
    assert_same_uuid(got, text)


def test_made_uuid_behaves_like_a_constructed_one():
    text = "urn:uuid:{" + HEX.upper() + "}"
    got, want = de.uuid_from_string(text), uuid.UUID(text)
    for attr in ("hex", "bytes", "bytes_le", "fields", "urn", "variant", "version", "time"):
        assert getattr(got, attr) == getattr(want, attr), attr
    assert str(got) == HEX
    assert repr(got) == repr(want)
    assert got < uuid.UUID(int=want.int + 1)
    assert {got: 1}[want] == 1
    assert pickle.loads(pickle.dumps(got)) == want
    assert copy.deepcopy(got) == want
    assert weakref.ref(got)() is got
    with pytest.raises(TypeError):
        got.int = 0


def test_each_call_makes_a_new_object():
    a, b = de.uuid_from_string(HEX), de.uuid_from_string(HEX)
    assert a == b and a is not b


def canonical_texts():
    """Every accepted form of a random 128-bit value, each digit in a random case."""

    @st.composite
    def build(draw):
        value = draw(st.integers(0, 2**128 - 1))
        digits = f"{value:032x}"
        upper = draw(st.lists(st.booleans(), min_size=32, max_size=32))
        digits = "".join(c.upper() if u else c for c, u in zip(digits, upper))
        if draw(st.booleans()):
            digits = "-".join((digits[:8], digits[8:12], digits[12:16], digits[16:20], digits[20:]))
        if draw(st.booleans()):
            digits = "{" + digits + "}"
        if draw(st.booleans()):
            digits = "urn:uuid:" + digits
        return value, digits

    return build()


@given(canonical_texts())
@example((0, "0" * 32))
@example((2**128 - 1, "urn:uuid:{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"))
def test_canonical_texts_agree_with_the_constructor(case):
    value, text = case
    got = de.uuid_from_string(text)
    assert got.int == value
    assert_same_uuid(got, text)


HEX_DIGITS = set("0123456789abcdefABCDEF")


@pytest.mark.parametrize("text", [HEX, DIGITS], ids=["hyphens", "digits"])
def test_every_character_at_every_position(text):
    """Each of the first 256 code points in each place of a canonical text: the digits are
    read 8 at a time, so a wrong byte anywhere in a word, or in a word's neighbour, shows here."""
    wrong = []
    for i in range(len(text)):
        for c in map(chr, range(256)):
            edited = text[:i] + c + text[i + 1 :]
            got = de.uuid_from_string(edited)
            valid = c in HEX_DIGITS if text[i] != "-" else c == "-"
            want = uuid.UUID(edited) if valid else None
            if got != want or (got is not None and got.int != want.int):
                wrong.append((i, c, got, want))
    assert not wrong, wrong[:5]


@pytest.mark.parametrize("digit", range(16))
def test_each_digit_value_in_each_place(digit):
    """One digit value across all 32 places at once, and alone in each place."""
    for case in (str.lower, str.upper):
        d = case(f"{digit:x}")
        assert de.uuid_from_string(d * 32).int == int(d * 32, 16)
        for i in range(32):
            text = "0" * i + d + "0" * (31 - i)
            assert de.uuid_from_string(text).int == digit << (4 * (31 - i)), text


# Texts near the accepted forms: made of the characters they use, plus a few look-alikes.
near_texts = st.one_of(
    st.text(alphabet="0123456789abcdefABCDEF-{}urn:id \u00e9", max_size=50),
    st.lists(st.sampled_from(["urn:uuid:", "{", "}", "-", DIGITS[:8], DIGITS[:4], DIGITS])).map(
        "".join
    ),
)


@given(near_texts)
def test_never_accepts_what_the_constructor_would_read_differently(text):
    got = de.uuid_from_string(text)
    if got is not None:
        assert_same_uuid(got, text)
