"""velmora/ is shared with the framework's own distribution, which owns velmora/__init__.py."""

import importlib.metadata
import os
import shutil
import subprocess
import sys

from velmora import _dataengine as de


def test_distribution_installs_nothing_but_the_extension_under_velmora():
    files = [str(f) for f in importlib.metadata.files("velmora-dataengine")]
    ours = [f for f in files if f.startswith("velmora/")]
    assert any(f.startswith("velmora/_dataengine.") and f.endswith(".so") for f in ours), ours
    # Only the extension and what belongs to it: no package marker or module of the framework's.
    assert all(f.startswith("velmora/_dataengine") for f in ours), ours


def test_extension_loads_from_the_frameworks_regular_package(tmp_path):
    # The framework's distribution and this one installed into the same site-packages: the
    # framework's velmora/__init__.py makes velmora a regular package, and the extension
    # beside it is found through that package's __path__.
    site = tmp_path / "site-packages"
    package = site / "velmora"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("FRAMEWORK = True\n")
    (package / "db.py").write_text(
        "from velmora import _dataengine\nPLAN = _dataengine.RowPlan()\n"
    )
    # Everything this distribution installed under velmora/, in its installed layout.
    for f in importlib.metadata.files("velmora-dataengine"):
        if str(f).startswith("velmora/"):
            target = site / str(f)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(f.locate(), target)
    assert (package / os.path.basename(de.__file__)).exists()

    code = f"""
import site, sys
site.addsitedir({str(site)!r})
import velmora, velmora.db
from velmora import _dataengine
assert velmora.FRAMEWORK
assert velmora.__file__ == {str(package / "__init__.py")!r}, velmora.__file__
assert list(velmora.__path__) == [{str(package)!r}], velmora.__path__
assert _dataengine.__name__ == "velmora._dataengine"
assert _dataengine.__file__.startswith({str(package)!r}), _dataengine.__file__
assert type(velmora.db.PLAN) is _dataengine.RowPlan
assert sys.modules["velmora._dataengine.TypeCode"] is _dataengine.TypeCode
"""
    # -S: no site-packages of the test environment, where velmora/ is only a namespace portion.
    proc = subprocess.run(
        [sys.executable, "-S", "-c", code], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
