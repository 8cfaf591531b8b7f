from velmora import _dataengine as de


def test_module_imports_with_its_docstring():
    assert de.__doc__ == "Velmora native data engine: batch hydration and validation plans."
