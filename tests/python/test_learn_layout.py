"""The layout of binforge_learn, read from its source: no import cycle (function-level and
type-checking imports count), one module that imports the native code, and short modules."""
from __future__ import annotations

import ast
from pathlib import Path

import pytest

import binforge_learn

PACKAGE = Path(binforge_learn.__file__).parent
NATIVE = {"Binforge", "_native"}
MAX_LINES = 600


def imported(tree: ast.AST, modules: set[str]) -> set[str]:
    """Every module that ``tree`` imports, anywhere in it: package modules by their name, and
    the native ``Binforge`` (outside the package) by its own."""
    out: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "binforge_learn" and len(parts) > 1:
                    out.add(parts[1])
                elif parts[0] == "Binforge":
                    out.add("Binforge")
        elif isinstance(node, ast.ImportFrom):
            parts = node.module.split(".") if node.module else []
            if node.level == 0 and parts[:1] == ["Binforge"]:
                out.add("Binforge")
                continue
            if node.level == 0 and parts[:1] == ["binforge_learn"]:
                parts = parts[1:]
            elif node.level != 1:
                continue  # another package's module
            if parts:
                out.add(parts[0])
            else:  # from . import x, y: each name is a module, or a name of __init__
                out.update(a.name if a.name in modules else "__init__" for a in node.names)
    return out


def import_graph(package: Path) -> dict[str, set[str]]:
    files = {p.stem: p for p in package.glob("*.py")}
    modules = set(files) | {p.name.split(".")[0] for p in package.glob("*.so")}
    return {name: imported(ast.parse(path.read_text(), str(path)), modules) - {name}
            for name, path in files.items()}


def cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """A cycle of ``graph`` as the list of its modules, first repeated last; None if none."""
    state: dict[str, int] = {}  # 1 on the current path, 2 done
    path: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt in graph and nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


@pytest.mark.parametrize("source, edges", [
    ("from . import _b\n", {"_b"}),
    ("from ._b import x\n", {"_b"}),
    ("import binforge_learn._b as b\n", {"_b"}),
    ("from binforge_learn._b import x\n", {"_b"}),
    ("from . import __version__\n", {"__init__"}),
    ("def f():\n    from . import _b\n", {"_b"}),
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from ._b import B\n", {"_b"}),
    ("import Binforge\n", {"Binforge"}),
    ("def f():\n    import Binforge\n", {"Binforge"}),
    ("from .. import x\nimport numpy\n", set()),
])
def test_the_graph_sees_every_kind_of_import(source, edges):
    assert imported(ast.parse(source), {"_b"}) == edges


def test_a_cycle_is_found_through_a_lazy_import():
    assert cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == ["a", "b", "c", "a"]
    assert cycle({"a": {"b", "numpy"}, "b": {"c"}, "c": set()}) is None


def test_no_module_imports_another_that_imports_it_back():
    graph = import_graph(PACKAGE)
    assert "_estimator" in graph and "_record" in graph
    assert cycle(graph) is None


def test_one_module_imports_the_native_code():
    graph = import_graph(PACKAGE)
    assert sorted(name for name, edges in graph.items() if edges & NATIVE) == ["_core"]


def test_modules_are_short():
    long = {p.name: n for p in PACKAGE.glob("*.py")
            if (n := len(p.read_text().splitlines())) > MAX_LINES}
    assert not long, long
