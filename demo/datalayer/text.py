"""The text rules both paths share: what counts as blank, and reading ISO dates and times."""

# Only these six count as blank or as edge white space, exactly as the native conversions see it.
ASCII_SPACE = " \t\n\x0b\x0c\r"


def is_blank(text):
    return text.isascii() and not text.strip(ASCII_SPACE)


def from_iso(kind, value):
    """`value` as a `kind` (`date` or `datetime`): itself when it is exactly one, parsed when it
    is ISO text (ValueError when the text does not parse), None for anything else."""
    if type(value) is kind:
        return value
    if type(value) is str:
        parsed = kind.fromisoformat(value)
        if type(parsed) is kind:
            return parsed
        raise ValueError(f"not an ISO {kind.__name__}: {value!r}")
    return None
