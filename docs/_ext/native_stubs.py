"""The native module's reference, read from its stubs.

The compiled module carries no docstrings of its own beyond the binding's signature lines, and
must gain none, so its page is rendered from ``python/Binforge-stubs/__init__.pyi``: every class,
method and property with its signature as the stubs type it, its text (written in the Google
style there, turned into reST by napoleon's converter) and the type aliases the signatures use.

Usage::

    .. native-stubs:: ../python/Binforge-stubs/__init__.pyi
       :module: Binforge
"""
from __future__ import annotations

import ast
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.ext.napoleon import Config
from sphinx.ext.napoleon.docstring import GoogleDocstring
from sphinx.util.docutils import SphinxDirective

_NAPOLEON = Config(napoleon_use_param=True, napoleon_use_rtype=True)


def _text(doc: str | None) -> list[str]:
    if not doc:
        return []
    return GoogleDocstring(doc, _NAPOLEON).lines()


def _signature(fn: ast.FunctionDef) -> str:
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = []
    for a, d in zip(positional, defaults):
        if a.arg == "self":
            continue
        text = a.arg + (f": {ast.unparse(a.annotation)}" if a.annotation else "")
        if d is not None:
            text += f" = {ast.unparse(d)}"
        parts.append(text)
    returns = f" -> {ast.unparse(fn.returns)}" if fn.returns else ""
    return f"({', '.join(parts)}){returns}"


def _is_setter(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in fn.decorator_list)


def _is_property(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def _indented(lines: list[str], by: str = "   ") -> list[str]:
    return [by + line if line else "" for line in lines]


def stub_lines(source: str, module: str) -> list[str]:
    """reST for one stub file: module text, the public classes, then the aliases."""
    tree = ast.parse(source)
    out = [f".. py:module:: {module}", "", *_text(ast.get_docstring(tree)), ""]
    aliases: list[tuple[str, str]] = []
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.value:
            aliases.append((node.target.id, ast.unparse(node.value)))
        if not isinstance(node, ast.ClassDef) or node.name.startswith("_"):
            continue
        init = next((f for f in node.body if isinstance(f, ast.FunctionDef)
                     and f.name == "__init__"), None)
        sig = _signature(init) if init is not None else "()"
        out += [f".. py:class:: {node.name}{sig.split(' -> ')[0]}", ""]
        out += _indented(_text(ast.get_docstring(node))) + [""]
        if init is not None and ast.get_docstring(init):
            out += _indented(_text(ast.get_docstring(init))) + [""]
        for fn in node.body:
            if not isinstance(fn, ast.FunctionDef) or fn.name == "__init__" or _is_setter(fn):
                continue
            if _is_property(fn):
                out += [f"   .. py:property:: {fn.name}",
                        f"      :type: {ast.unparse(fn.returns)}" if fn.returns else "", ""]
            else:
                out += [f"   .. py:method:: {fn.name}{_signature(fn)}", ""]
            out += _indented(_text(ast.get_docstring(fn)), "      ") + [""]
    if aliases:
        out += [".. rubric:: Type aliases of the signatures", "",
                "The stubs name what each argument accepts; these are private to the stubs.", "",
                ".. list-table::", "   :header-rows: 1", "", "   * - alias", "     - accepts"]
        for name, value in aliases:
            out += [f"   * - ``{name}``", f"     - ``{value}``"]
        out.append("")
    return out


class NativeStubs(SphinxDirective):
    required_arguments = 1
    option_spec = {"module": directives.unchanged_required}

    def run(self) -> list[nodes.Node]:
        path = (Path(self.env.srcdir) / self.arguments[0]).resolve()  # relative to docs/
        self.env.note_dependency(str(path))
        lines = stub_lines(path.read_text(encoding="utf-8"), self.options["module"])
        container = nodes.section()
        self.state.nested_parse(StringList(lines, source=str(path)), self.content_offset,
                                container, match_titles=True)
        return list(container.children)


def setup(app: Any) -> dict[str, Any]:
    app.add_directive("native-stubs", NativeStubs)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
