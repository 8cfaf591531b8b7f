"""Print requirements from pyproject.toml, one a line, for the Makefile to install.

    tools/requirements.py build-system        the build requirements
    tools/requirements.py EXTRA [NAME ...]    an extra's requirements, or only the named ones

Every pin is written once, in pyproject.toml; the Makefile's recipes install what this prints.
"""

import re
import sys
import tomllib
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def name_of(requirement):
    return re.match(r"[A-Za-z0-9._-]+", requirement)[0].lower().replace("_", "-")


def main(argv):
    if not argv:
        sys.exit(__doc__.strip())
    with open(PYPROJECT, "rb") as f:
        project = tomllib.load(f)
    group, *names = argv
    if group == "build-system":
        found = project["build-system"]["requires"]
    else:
        extras = project["project"]["optional-dependencies"]
        if group not in extras:
            sys.exit(f"requirements.py: no extra {group!r} in pyproject.toml ({', '.join(extras)})")
        found = extras[group]
    if names:
        wanted = {n.lower().replace("_", "-") for n in names}
        found = [r for r in found if name_of(r) in wanted]
        missing = wanted - {name_of(r) for r in found}
        if missing:
            sys.exit(f"requirements.py: {', '.join(sorted(missing))} not in {group}")
    for requirement in found:
        # The Makefile splits the output on white space.
        if any(c.isspace() for c in requirement):
            sys.exit(f"requirements.py: write {requirement!r} without spaces")
        print(requirement)


if __name__ == "__main__":
    main(sys.argv[1:])
