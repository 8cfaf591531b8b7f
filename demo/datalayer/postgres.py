"""Rows from PostgreSQL (psycopg 3) for the plans: which conversions the plan can take over.

psycopg converts each value in Python as it reads it, with the loader of the value's type.
Registering psycopg's text loader for a type hands the server's text over instead, and the
plan's hydration rule does the converting, natively. That is right only where the rule reads
the text exactly as the driver's loader would have converted it, for the column's type code and
in the session's settings: `loaders()` decides it, type by type, for the columns of one query.
Every other type keeps the driver's loader.
"""

from dataclasses import dataclass, field

from psycopg.types.string import TextLoader
from velmora import _dataengine as de

T = de.TypeCode


def _always(settings):
    return True


def _iso_dates(settings):
    # DateStyle "ISO, MDY" or "ISO, DMY": the order part matters only for input.
    return settings["DateStyle"].split(",")[0].strip() == "ISO"


def _iso_utc(settings):
    # The text carries a numeric offset; the driver's loader gives the session's zone. Only for
    # "UTC" is that the fixed UTC zone that the ISO parser gives for "+00".
    return _iso_dates(settings) and settings["TimeZone"] == "UTC"


# (type name, type code) -> (the settings under which the text converts identically, why).
TEXT_RULES = {
    ("numeric", T.DECIMAL): (_always, "DECIMAL reads the text as the driver does: Decimal(text)"),
    ("uuid", T.UUID): (_always, "the server writes canonical UUID text"),
    ("jsonb", T.JSON): (_always, "JSON is json.loads of the text, as the driver's loader"),
    ("json", T.JSON): (_always, "JSON is json.loads of the text, as the driver's loader"),
    ("date", T.DATE): (_iso_dates, "ISO text under DateStyle ISO"),
    ("timestamptz", T.DATETIME): (
        _iso_utc,
        "ISO text with a +00 offset under DateStyle ISO and TimeZone UTC",
    ),
}

# Why the text of these types would not convert identically, whatever the session.
KEPT = {
    ("int2", T.INT): "INT keeps text as text",
    ("int4", T.INT): "INT keeps text as text",
    ("int8", T.INT): "INT keeps text as text",
    ("float4", T.FLOAT): "FLOAT keeps text as text",
    ("float8", T.FLOAT): "FLOAT keeps text as text",
    ("bool", T.BOOL): "BOOL takes the truth of the text: 't' and 'f' are both true",
    ("bytea", T.BYTES): "BYTES keeps the hex text as text",
}

# Types that psycopg already hands over as text.
TEXT_ALREADY = {"text", "varchar", "bpchar", "name"}


@dataclass
class Loaders:
    """For one query: the types to read as text, and why each other type keeps its loader."""

    text: dict = field(default_factory=dict)  # type name -> why the text converts identically
    kept: dict = field(default_factory=dict)  # type name -> why the driver's loader stays

    def cursor(self, conn):
        """A cursor of conn that reads the `text` types as text; conn's own loaders are left
        alone."""
        cur = conn.cursor()
        for name in self.text:
            cur.adapters.register_loader(name, TextLoader)
        return cur


def session_settings(conn):
    return {
        name: (conn.info.parameter_status(name) or "")
        for name in ("DateStyle", "TimeZone", "IntervalStyle")
    }


def loaders(conn, columns):
    """The loaders for a query whose result columns are `columns`: (type OID, TypeCode) pairs,
    in order, such as the OIDs of a cursor's description beside the plan's column codes."""
    settings = session_settings(conn)
    codes_of = {}
    for oid, code in columns:
        info = conn.adapters.types.get(oid)
        name = info.name if info is not None else f"oid {oid}"
        codes_of.setdefault(name, set()).add(code)
    out = Loaders()
    for name, codes in codes_of.items():
        if name in TEXT_ALREADY:
            continue
        if len(codes) > 1:
            out.kept[name] = "columns of several type codes"
            continue
        (code,) = codes
        rule = TEXT_RULES.get((name, code))
        if rule is None:
            out.kept[name] = KEPT.get((name, code), "no rule reads its text as the driver does")
        elif rule[0](settings):
            out.text[name] = rule[1]
        else:
            out.kept[name] = (
                f"its text depends on the session (DateStyle {settings['DateStyle']!r}, "
                f"TimeZone {settings['TimeZone']!r})"
            )
    return out


def query_columns(conn, query, codes):
    """(type OID, code) per result column of `query`, which it runs with LIMIT 0 semantics: the
    query must accept being wrapped as a subquery."""
    with conn.cursor() as cur:
        cur.execute(f"SELECT * FROM ({query}) AS q LIMIT 0")
        oids = [d.type_code for d in cur.description]
    if len(oids) != len(codes):
        raise ValueError(f"the query gives {len(oids)} columns, the plan has {len(codes)}")
    return list(zip(oids, codes))
