"""Copy the installed stubs of velmora._dataengine over the checked-in reference.

Run through `make stubs-update`, which rebuilds and installs the package first. The reference
(tests/reference/_dataengine/*.pyi.ref) is what the tests compare the generated stubs with and
read the module's surface from; review its diff like any other change of the surface. The
signatures in the quick reference (docs/reference/index.md) are rewritten from it too; a new
entry gets a row whose one-line description is left for you to write (the tests refuse the
placeholder).
"""

import sys
from pathlib import Path

from velmora import _dataengine

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import surface  # noqa: E402

REFERENCE_DIR = surface.REFERENCE_DIR
SUFFIX = surface.SUFFIX
PAGE = surface.QUICK_REFERENCE_PAGE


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
    surface._tree.cache_clear()
    text = PAGE.read_text()
    updated = surface.write_quick_reference(text)
    if updated != text:
        PAGE.write_text(updated)
        print(f"updated the quick reference in {PAGE.relative_to(ROOT)}")
    if surface.DESCRIBE in updated:
        print(
            f"{PAGE.relative_to(ROOT)}: describe each new entry where it says {surface.DESCRIBE!r}"
        )


if __name__ == "__main__":
    main()
