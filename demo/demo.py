"""A short tour of the native data engine: a few conversions and UUIDs."""

import uuid

from velmora import _dataengine as de

T = de.TypeCode


def main() -> None:
    print(de.__doc__)
    text = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"
    for form in (text, text.upper(), "{" + text + "}", "urn:uuid:" + text.replace("-", "")):
        made = de.uuid_from_string(form)
        print(f"uuid_from_string({form!r}) -> {made!r} (equal to uuid.UUID: {made == uuid.UUID(form)})")
    print(f"uuid_from_string('not-a-uuid') -> {de.uuid_from_string('not-a-uuid')!r}")
    for code, raw in ((T.INT, "12"), (T.DATE, "2024-02-29"), (T.DECIMAL, "1.50"),
                      (T.JSON, "[1, 2]"), (T.BYTES, "é"), (T.BOOL, "false")):
        print(f"convert({code}, {raw!r}) -> {de.convert(code, raw)!r}")


if __name__ == "__main__":
    main()
