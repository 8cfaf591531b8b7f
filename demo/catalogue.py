"""The demo application: a catalogue of authors and books, its input schema, and its data.

Everything here is made deterministically from a seed, so every run sees the same rows and
payloads.
"""

import enum
import json
import random
import re
import uuid
from datetime import UTC, date, datetime, timedelta, timezone
from decimal import Decimal

from datalayer import (
    UUID,
    Bool,
    Choice,
    Date,
    DateTime,
    DateTimeColumn,
    DecimalColumn,
    DecimalField,
    Enum,
    Float,
    FloatColumn,
    ForeignKey,
    Int,
    IntegerColumn,
    JSONColumn,
    ListOf,
    Model,
    Nested,
    Schema,
    Str,
    TextColumn,
    UUIDColumn,
)

SEED = 20240501


class Author(Model):
    table = "authors"
    id = IntegerColumn()
    name = TextColumn()
    email = TextColumn()
    ref = UUIDColumn()
    joined_at = DateTimeColumn()
    bio = TextColumn(null=True)
    profile = JSONColumn()


class Book(Model):
    table = "books"
    id = IntegerColumn()
    author = ForeignKey(Author)
    title = TextColumn()
    subtitle = TextColumn(null=True)
    ref = UUIDColumn()
    published_at = DateTimeColumn(null=True)
    price = DecimalColumn()
    pages = IntegerColumn()
    rating = FloatColumn(null=True)
    meta = JSONColumn()


SCHEMA_SQL = """
CREATE TABLE authors (
    id        INTEGER PRIMARY KEY,
    name      TEXT NOT NULL,
    email     TEXT NOT NULL,
    ref       TEXT NOT NULL,  -- UUID
    joined_at TEXT NOT NULL,  -- ISO date-time
    bio       TEXT,
    profile   TEXT NOT NULL   -- JSON
);
CREATE TABLE books (
    id           INTEGER PRIMARY KEY,
    author_id    INTEGER NOT NULL REFERENCES authors (id),
    title        TEXT NOT NULL,
    subtitle     TEXT,
    ref          TEXT NOT NULL,  -- UUID
    published_at TEXT,           -- ISO date-time; '' where the date is unknown
    price        TEXT NOT NULL,  -- decimal
    pages        INTEGER NOT NULL,
    rating       REAL,
    meta         TEXT NOT NULL   -- JSON
);
CREATE INDEX books_author ON books (author_id);
"""

# The same tables in PostgreSQL's own types.
PG_SCHEMA_SQL = """
CREATE TABLE authors (
    id        integer PRIMARY KEY,
    name      text NOT NULL,
    email     text NOT NULL,
    ref       uuid NOT NULL,
    joined_at timestamptz NOT NULL,
    bio       text,
    profile   jsonb NOT NULL
);
CREATE TABLE books (
    id           integer PRIMARY KEY,
    author_id    integer NOT NULL REFERENCES authors (id),
    title        text NOT NULL,
    subtitle     text,
    ref          uuid NOT NULL,
    published_at timestamptz,
    price        numeric(10, 2) NOT NULL,
    pages        integer NOT NULL,
    rating       double precision,
    meta         jsonb NOT NULL
);
CREATE INDEX books_author ON books (author_id);
"""

FIRST = [
    "Ada",
    "Boris",
    "Chidi",
    "Dora",
    "Emil",
    "Fatima",
    "Goran",
    "Hana",
    "Ivo",
    "Jana",
    "Kofi",
    "Lena",
    "Mateo",
    "Nora",
    "Oskar",
    "Priya",
    "Quinn",
    "Rosa",
    "Sami",
    "Tereza",
]
LAST = [
    "Novak",
    "Okafor",
    "Lindqvist",
    "Moreau",
    "Tanaka",
    "Kowalski",
    "Haddad",
    "Silva",
    "Brennan",
    "Varga",
    "Ivanova",
    "Mensah",
    "Fischer",
    "Rossi",
    "Nakamura",
    "Dubois",
]
WORDS = [
    "river",
    "night",
    "garden",
    "empire",
    "silent",
    "glass",
    "winter",
    "letters",
    "atlas",
    "harbour",
    "fire",
    "stone",
    "machine",
    "orchard",
    "mirror",
    "salt",
    "northern",
    "tide",
]
LANGUAGES = ["en", "de", "fr", "cs", "ja", "pt", "sw", "pl"]
GENRES = frozenset({"fiction", "history", "science", "poetry", "travel"})
# Arabic-Indic digits: a legacy import wrote some prices this way. Decimal reads them, but they
# are not ASCII, so the native plan leaves those batches to the Python path.
ARABIC_DIGITS = str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")
BASE_TIME = datetime(2015, 1, 1, tzinfo=UTC)


def _uuid(rng):
    return uuid.UUID(int=rng.getrandbits(128), version=4)


def _uuid_text(rng, i):
    # Every canonical text form turns up, as rows written by different clients would have it.
    text = str(_uuid(rng))
    if i % 7 == 0:
        return text.upper()
    if i % 11 == 0:
        return "{" + text + "}"
    if i % 13 == 0:
        return "urn:uuid:" + text
    if i % 17 == 0:
        return text.replace("-", "")
    return text


def _when(rng, i):
    moment = BASE_TIME + timedelta(seconds=rng.randrange(300_000_000))
    if i % 3 == 0:
        return moment.isoformat()
    if i % 3 == 1:
        return moment.astimezone(timezone(timedelta(hours=2))).isoformat()
    return moment.replace(tzinfo=None).isoformat(sep=" ")


def author_rows(n, seed=SEED):
    rng = random.Random(seed)
    for i in range(1, n + 1):
        first, last = rng.choice(FIRST), rng.choice(LAST)
        profile = {
            "languages": rng.sample(LANGUAGES, rng.randint(1, 3)),
            "prizes": rng.randint(0, 4),
        }
        bio = None if rng.random() < 0.3 else f"{first} {last} writes about {rng.choice(WORDS)}."
        yield (
            i,
            f"{first} {last}",
            f"{first.lower()}.{last.lower()}{i}@example.org",
            _uuid_text(rng, i),
            _when(rng, i),
            bio,
            json.dumps(profile),
        )


def book_rows(n, n_authors, seed=SEED + 1):
    rng = random.Random(seed)
    for i in range(1, n + 1):
        title = " ".join(rng.sample(WORDS, rng.randint(1, 4))).capitalize()
        price = f"{rng.randint(100, 99_999) / 100:.2f}"
        if i % 16_384 == 1000:
            price = price.translate(ARABIC_DIGITS)
        published = "" if i % 97 == 0 else _when(rng, i)
        meta = json.dumps(
            {"isbn": f"978{rng.randrange(10**9, 10**10)}", "tags": rng.sample(WORDS, 2)}
        )
        if i % 50 == 0:
            meta = '{"legacy": '  # a truncated export: kept as text
        yield (
            i,
            rng.randint(1, n_authors),
            title,
            None if rng.random() < 0.4 else f"A {rng.choice(WORDS)} story",
            _uuid_text(rng, i),
            published,
            price,
            rng.randint(40, 1200),
            None if rng.random() < 0.1 else round(rng.uniform(1, 5), 1),
            meta,
        )


def pg_rows(rows, ref, when=(), decimal=None, json_text=None):
    """SQLite's rows as PostgreSQL's typed columns store them: every UUID text form as a UUID, an
    empty date-time as NULL, a legacy price in ASCII digits, text that is not JSON as a JSON
    string (which reads back as the same text). Column positions: ref, when, decimal, json_text."""
    ascii_digits = {a: b for b, a in ARABIC_DIGITS.items()}
    for row in rows:
        row = list(row)
        row[ref] = uuid.UUID(row[ref])
        for i in when:
            if row[i] == "":
                row[i] = None
        if decimal is not None:
            row[decimal] = row[decimal].translate(ascii_digits)
        if json_text is not None:
            try:
                json.loads(row[json_text])
            except ValueError:
                row[json_text] = json.dumps(row[json_text])
        yield tuple(row)


def pg_author_rows(n):
    return pg_rows(author_rows(n), ref=3, json_text=6)


def pg_book_rows(n, n_authors):
    return pg_rows(book_rows(n, n_authors), ref=4, when=(5,), decimal=6, json_text=9)


# ---------------------------------------------------------------------------------------------
# Incoming submissions


class Format(enum.Enum):
    HARDCOVER = "hardcover"
    PAPERBACK = "paperback"
    EBOOK = "ebook"
    AUDIO = "audio"


EMAIL = re.compile(r"^[^@\s]+@[^@\s]+\.[a-z]{2,}$")


class AuthorInput(Schema):
    name = Str(min_length=1, max_length=100, trim=True)
    email = Str(max_length=200, pattern=EMAIL)
    born = Int(min_value=1000, max_value=2100, required=False, allow_null=True)


class BookSubmission(Schema):
    title = Str(min_length=1, max_length=200)
    subtitle = Str(max_length=200, required=False, allow_null=True)
    pages = Int(min_value=1, max_value=5000)
    rating = Float(min_value=0.0, max_value=5.0)
    in_print = Bool(default=True)
    published = Date()
    received_at = DateTime()
    ref = UUID()
    price = DecimalField(max_digits=8, decimal_places=2, min_value=Decimal("0"))
    genre = Choice(GENRES)
    format = Enum(Format)
    tags = ListOf(Int(), max_items=10)
    author = Nested(AuthorInput)


def _valid_payload(rng):
    first, last = rng.choice(FIRST), rng.choice(LAST)
    return {
        "title": " ".join(rng.sample(WORDS, rng.randint(1, 4))).capitalize(),
        "subtitle": f"A {rng.choice(WORDS)} story",
        "pages": rng.randint(40, 1200),
        "rating": round(rng.uniform(0, 5), 1),
        "in_print": rng.random() < 0.8,
        "published": date(
            2000 + rng.randrange(25), rng.randint(1, 12), rng.randint(1, 28)
        ).isoformat(),
        "received_at": _when(rng, rng.randrange(3)),
        "ref": str(_uuid(rng)),
        "price": f"{rng.randint(100, 99_999) / 100:.2f}",
        "genre": rng.choice(sorted(GENRES)),
        "format": rng.choice([f.value for f in Format]),
        "tags": [rng.randrange(1000) for _ in range(rng.randint(0, 5))],
        "author": {
            "name": f"{first} {last}",
            "email": f"{first.lower()}@example.org",
            "born": rng.randint(1900, 2005),
        },
    }


# Each defect makes a payload that the schema rejects.
DEFECTS = [
    ("pages", 0),
    ("pages", "many"),
    ("published", "2021-02-30"),
    ("price", "12.345"),
    ("genre", "cooking"),
    ("tags", ["x"]),
    ("author", "Ada Novak"),
    ("rating", float("nan")),
    ("title", ""),
    ("rating", True),
    ("title", 42),
    ("ref", "not-a-uuid"),
    ("price", "-1.00"),
    ("tags", list(range(11))),
    ("format", "scroll"),
    ("email", "nope"),
]


def _unusual(rng, p, kind):
    """Payloads that are valid but not in the plainest form: the first three stay native."""
    if kind == 0:
        p["pages"] = f" {p['pages']} "
        p["rating"] = int(p["rating"])
        p["tags"] = tuple(p["tags"])
        p["price"] = rng.randint(1, 500)
    elif kind == 1:
        p["ref"] = "{" + p["ref"].upper() + "}"
        p["published"] = date.fromisoformat(p["published"])
        p["received_at"] = datetime.fromisoformat(p["received_at"])
        p["format"] = rng.choice(list(Format.__members__))
        p["comment"] = "not part of the schema: dropped"
    elif kind == 2:
        p["subtitle"] = None
        p["author"]["born"] = None
        p["author"]["nickname"] = "dropped too"
        del p["in_print"]
    elif kind == 3:
        p["author"]["name"] = "  Zoë Brontë "  # trimmed by the Python path only
    elif kind == 4:
        p["price"] = 12.5
        p["in_print"] = "yes"
    else:
        p["ref"] = p["ref"].replace("-", "", 1)  # irregular hyphens: only uuid.UUID reads it
    return p


def payloads(n, seed=SEED + 2):
    """n submissions: mostly plain, some unusual but valid, about one in ten invalid."""
    rng = random.Random(seed)
    for i in range(n):
        p = _valid_payload(rng)
        slot = i % 20
        if slot < 12:
            yield p
        elif slot < 18:
            yield _unusual(rng, p, slot - 12)
        elif slot == 19 and i % 60 == 19:
            yield [p]  # not an object at all
        else:
            name, bad = rng.choice(DEFECTS)
            if name == "title" and bad == "" and rng.random() < 0.5:
                del p["title"]
            elif name == "email":
                p["author"]["email"] = bad
            else:
                p[name] = bad
            yield p
