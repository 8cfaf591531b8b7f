"""Copy the installed stubs of velmora._dataengine over the checked-in reference.

Run through `make stubs-update`, which rebuilds and installs the package first. The reference
(tests/reference/_dataengine/*.pyi.ref) is what the tests compare the generated stubs with and
read the module's surface from; review its diff like any other change of the surface.
"""

import sys
from pathlib import Path

from velmora import _dataengine

REFERENCE_DIR = Path(__file__).resolve().parent.parent / "tests" / "reference" / "_dataengine"
SUFFIX = ".ref"


def main():
    installed = Path(_dataengine.__file__).parent / "_dataengine"
    stubs = {p.name: p.read_text() for p in sorted(installed.glob("*.pyi"))}
    if not stubs:
        sys.exit(f"error: no stubs in {installed}")
    REFERENCE_DIR.mkdir(parents=True, exist_ok=True)
    for old in REFERENCE_DIR.glob(f"*{SUFFIX}"):
        if old.name.removesuffix(SUFFIX) not in stubs:
            old.unlink()
            print(f"removed {old.name}")
    for name, text in stubs.items():
        target = REFERENCE_DIR / (name + SUFFIX)
        if not target.exists() or target.read_text() != text:
            target.write_text(text)
            print(f"updated {target.name}")
    print(f"reference stubs in {REFERENCE_DIR} match {installed}")


if __name__ == "__main__":
    main()
