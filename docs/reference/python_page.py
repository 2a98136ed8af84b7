"""Writes the Python package's page of the API reference: the package's
docstring, then every name of valley.__all__ with its signature and its
docstring (or, for a constant, the comment above it), read from the sources
with ast, so that neither numpy nor the library is needed.

Usage: python3 python_page.py PACKAGE_DIR OUTPUT.md

A public name with no documentation stops it with an error, as an
undocumented name of the headers stops Doxygen.
"""

import ast
import os
import sys


def _comment_above(lines, node):
    """The # comment lines right above a statement, without the marks."""
    found = []
    k = node.lineno - 2
    while k >= 0 and lines[k].lstrip().startswith("#"):
        found.insert(0, lines[k].lstrip()[1:].strip())
        k -= 1
    return " ".join(found)


def _signature(node):
    head = ast.unparse(node.args)
    returns = " -> " + ast.unparse(node.returns) if node.returns else ""
    return "def %s(%s)%s" % (node.name, head, returns)


def _class_signature(node):
    bases = ", ".join(ast.unparse(b) for b in node.bases)
    return "class %s(%s)" % (node.name, bases) if bases else "class %s" % node.name


def _definitions(path):
    """name -> (kind, signature, documentation) for the top-level names of a
    module, and the names its `from .x import` statements bring in."""
    with open(path) as source:
        text = source.read()
    tree, lines = ast.parse(text), text.splitlines()
    found, imported = {}, {}

    def visit(body):
        for node in body:
            if isinstance(node, ast.FunctionDef):
                found.setdefault(node.name, ("function", _signature(node),
                                             ast.get_docstring(node) or ""))
            elif isinstance(node, ast.ClassDef):
                methods = [(_signature(m), ast.get_docstring(m) or "") for m in node.body
                           if isinstance(m, ast.FunctionDef) and not m.name.startswith("_")]
                found.setdefault(node.name, ("class", _class_signature(node),
                                             ast.get_docstring(node) or "", methods))
            elif isinstance(node, ast.Assign):
                for target in node.targets:
                    if isinstance(target, ast.Name):
                        found.setdefault(target.id, ("constant", target.id,
                                                     _comment_above(lines, node)))
            elif isinstance(node, ast.ImportFrom) and node.level == 1:
                for alias in node.names:
                    imported[alias.asname or alias.name] = node.module
            elif isinstance(node, ast.Try):
                # The fallbacks defined where an optional import fails.
                for handler in node.handlers:
                    visit(handler.body)
    visit(tree.body)
    return tree, found, imported


def _fence(language, text):
    return "```%s\n%s\n```\n" % (language, text.rstrip())


def main(package, output):
    tree, found, imported = _definitions(os.path.join(package, "__init__.py"))
    public = next(ast.literal_eval(node.value) for node in tree.body
                  if isinstance(node, ast.Assign)
                  and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets))
    modules = {}
    page = ["# The Python package {#python_package}\n",
            "The package `valley` (`python/valley`), in the calling conventions of "
            "`scipy.optimize.minimize`; docs/python.md describes it in prose. Every name "
            "below is one of `valley.__all__`.\n",
            _fence("text", ast.get_docstring(tree) or "")]
    undocumented = []
    for name in public:
        entry = found.get(name)
        module = imported.get(name)
        if module is not None:
            if module not in modules:
                modules[module] = _definitions(os.path.join(package, module + ".py"))
            _, defined, _ = modules[module]
            entry = defined.get(name, entry)
        anchor = "python_" + name.lower()
        page.append("## valley.%s {#%s}\n" % (name, anchor))
        if entry is None:
            # Built when the library is loaded (Status, METHODS): the
            # package's docstring above says what they are.
            described = [line for line in (ast.get_docstring(tree) or "").split("\n\n")
                         if name in line]
            if not described:
                undocumented.append(name)
                continue
            page.append("Read from the loaded library's tables when first asked for:\n")
            page.append(_fence("text", described[0]))
            continue
        kind, signature, documentation = entry[:3]
        if not documentation.strip():
            undocumented.append(name)
            continue
        page.append(_fence("python", signature if kind != "constant" else name))
        page.append(_fence("text", documentation))
        for method_signature, method_doc in (entry[3] if kind == "class" else []):
            page.append(_fence("python", method_signature))
            if method_doc:
                page.append(_fence("text", method_doc))
    if undocumented:
        sys.exit("python_page.py: no documentation for valley.%s" % ", valley.".join(undocumented))
    with open(output, "w") as out:
        out.write("\n".join(page))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
