"""Writes pelkqelta-python(7), the manual page of the Python package, from the package's own
docstrings and signatures (what help() and pydoc show), so that the page cannot fall behind
the package.

    PYTHONPATH=<build>/python write_python_page.py PAGE VERSION

The package's docstring is the description; every name of pelkqelta.__all__ follows, classes
with their public methods and properties.
"""

import inspect
import re
import sys
import textwrap
from pathlib import Path

import pelkqelta

from roff_text import Roff

ROLE = re.compile(r":(?:class|meth|func|attr|mod|exc):`~?([^`]+)`")


def plain(text):
    """Docstring markup as the text it stands for: roles, inline literals and emphasis."""
    text = ROLE.sub(r"\1", text)
    return text.replace("``", "").replace("`", "")


def write_docstring(page, doc):
    """A docstring as paragraphs, literal blocks (the indented lines after a paragraph ending in
    "::", blank lines included) and definitions (an unindented line over indented ones)."""
    lines = inspect.cleandoc(doc or "").split("\n")
    blocks, block = [], []
    for line in lines + [""]:
        if line.strip():
            block.append(line)
        elif block:
            blocks.append(block)
            block = []
    at = 0
    while at < len(blocks):
        block = blocks[at]
        at += 1
        text = "\n".join(block).rstrip()
        literal = text.endswith("::")
        if literal:
            text = text[:-1]
        if len(block) > 1 and not block[0].startswith(" ") and all(
                line.startswith(" ") for line in block[1:]):
            page.definition(plain(block[0]), plain(" ".join(block[1:])))
        else:
            page.paragraph(plain(text))
        if literal:
            code = []
            while at < len(blocks) and blocks[at][0].startswith(" "):
                code.extend([*blocks[at], ""])
                at += 1
            page.literal(textwrap.dedent("\n".join(code)).rstrip("\n").split("\n"))


def signature_of(name, obj):
    """name(parameters) as help() shows it, annotations without their quotes and modules."""
    try:
        try:
            signature = inspect.signature(obj, eval_str=True)
        except NameError:  # an annotation names what only a type checker knows
            signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return name
    if inspect.isclass(obj):
        signature = signature.replace(return_annotation=inspect.Signature.empty)
    text = re.sub(r"ForwardRef\('([^']*)'\)", r"\1", str(signature))
    return name + re.sub(r"\bpelkqelta\.(?:\w+\.)?(?=[A-Z])", "", text)


def own_doc(obj):
    """The docstring written for `obj` itself, not one inherited from a built-in base."""
    doc = obj.__dict__.get("__doc__") if inspect.isclass(obj) else obj.__doc__
    return doc or ""


def public_members(cls):
    """The public methods and properties of `cls` that the package defines, in source order."""
    seen, found = set(), []
    for klass in cls.__mro__:
        if not klass.__module__.startswith("pelkqelta"):
            continue
        for name, member in vars(klass).items():
            if name.startswith("_") or name in seen:
                continue
            if isinstance(member, (staticmethod, classmethod)):
                member = member.__func__
            if callable(member) or isinstance(member, property):
                seen.add(name)
                found.append((name, member))
    return found


def write_class(page, name, cls):
    if issubclass(cls, BaseException):
        bases = ", ".join(b.__name__ for b in cls.__bases__)
        page.subsection(f"exception pelkqelta.{name}({bases})")
    else:
        page.subsection(f"class pelkqelta.{signature_of(name, cls)}")
    write_docstring(page, own_doc(cls))
    for member_name, member in public_members(cls):
        if isinstance(member, property):
            page.term(f"{member_name} (property)")
        else:
            page.term(signature_of(member_name, member))
        write_docstring(page, inspect.getdoc(member) or "")


def main(output, version):
    page = Roff("PELKQELTA-PYTHON", 7, version, "Miscellaneous Information Manual")
    page.section("NAME")
    page.text("pelkqelta-python - the Python package pelkqelta: a sensor hub's settings as "
              "messages, its sample streams as numpy arrays")
    page.section("SYNOPSIS")
    page.literal(["import pelkqelta", "", "python3 -m pelkqelta --help"])
    page.section("DESCRIPTION")
    write_docstring(page, pelkqelta.__doc__)
    page.paragraph("What follows is written from the package's docstrings, as help() shows "
                   "them.")
    page.section("CLASSES AND FUNCTIONS")
    for name in pelkqelta.__all__:
        obj = getattr(pelkqelta, name)
        if inspect.isclass(obj):
            write_class(page, name, obj)
        else:
            page.subsection(f"function pelkqelta.{signature_of(name, obj)}")
            write_docstring(page, obj.__doc__)
    page.section("SEE ALSO")
    page.references(["pelkqelta-cpp(3)", "libpelkqelta(3)", "qelta(1)", "qelta-hub(1)"])
    Path(output).parent.mkdir(parents=True, exist_ok=True)
    Path(output).write_text(page.text_of_page(), encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:])
