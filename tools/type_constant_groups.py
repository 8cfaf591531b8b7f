"""Give the constants of TypeCode and ContainerKind types of their own in the generated stubs.

Run by the build (CMakeLists.txt) after nanobind's stub generator: copies the generated stub
package GENERATED_DIR to OUTPUT_DIR and, in the stub of each group below, writes each constant
as `NAME: Final = TypeCodeValue(2)` instead of the generator's `NAME: int = 2`. At run time the
constants are plain ints, and a type code cannot be told from a container kind there; in the
stub they are distinct, so a type checker rejects one where the other is expected (FieldPlan.add
with its code and container swapped). The types themselves are declared in the stub's
__init__.pyi (stubs/patterns.txt), where the parameters that take them are typed too.

Flags keep `int`: they are OR-ed together, usually into a variable that starts at 0, which a
type of their own would reject.

Usage: type_constant_groups.py GENERATED_DIR OUTPUT_DIR (each the stub package folder,
.../_dataengine)
"""

import ast
import shutil
import sys
from pathlib import Path

MODULE = "velmora._dataengine"
# Constant group: the type its constants get, declared in __init__.pyi as NewType(..., int).
VALUE_TYPES = {"TypeCode": "TypeCodeValue", "ContainerKind": "ContainerKindValue"}


def declared_new_types(init_text):
    """{name: supertype} of the NewType declarations at the top level of __init__.pyi."""
    found = {}
    for node in ast.parse(init_text).body:
        if (
            isinstance(node, ast.Assign)
            and isinstance(node.value, ast.Call)
            and ast.unparse(node.value.func) == "NewType"
        ):
            name, supertype = node.value.args
            found[ast.literal_eval(name)] = ast.unparse(supertype)
    return found


def typed_group(text, value_type):
    """The group stub's text with each `NAME: int = VALUE` written as a `value_type` constant."""
    tree = ast.parse(text)
    lines = text.splitlines(keepends=True)
    constants = [
        node
        for node in tree.body
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "int"
    ]
    if not constants:
        raise ValueError("no int constants to type")
    for node in constants:
        assert node.lineno == node.end_lineno, ast.unparse(node)
        name, value = ast.unparse(node.target), ast.unparse(node.value)
        lines[node.lineno - 1] = f"{name}: Final = {value_type}({value})\n"
    # The imports go right after the module docstring, set apart as the generator sets its own.
    docstring = tree.body[0]
    if not (isinstance(docstring, ast.Expr) and isinstance(docstring.value, ast.Constant)):
        raise ValueError("no module docstring")
    body = docstring.end_lineno
    while body < len(lines) and not lines[body].strip():
        del lines[body]
    imports = f"\nfrom typing import Final\n\nfrom {MODULE} import {value_type}\n\n\n"
    lines.insert(body, imports)
    return "".join(lines)


def main(generated, output):
    generated, output = Path(generated), Path(output)
    declared = declared_new_types((generated / "__init__.pyi").read_text())
    for value_type in VALUE_TYPES.values():
        if declared.get(value_type) != "int":
            sys.exit(f"error: {generated / '__init__.pyi'} declares no NewType {value_type} of int")
    output.mkdir(parents=True, exist_ok=True)
    for source in sorted(generated.iterdir()):
        group = source.name.removesuffix(".pyi")
        if group in VALUE_TYPES:
            try:
                text = typed_group(source.read_text(), VALUE_TYPES[group])
            except ValueError as e:
                sys.exit(f"error: {source}: {e}")
            (output / source.name).write_text(text)
        else:
            shutil.copyfile(source, output / source.name)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
