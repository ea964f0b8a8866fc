"""pelkqelta-python(7) against the package: every name of pelkqelta.__all__ has its
subsection and no other name has one, and each class's subsection names every public method
and property the package gives it, so a page behind the package is seen. PELK_PYTHON_PAGE is
the generated page; the package is imported from PYTHONPATH, as the page's writer imported it.
"""

import inspect
import os
import re

import pelkqelta

from man_page import Page, plain

PAGE = Page(os.environ["PELK_PYTHON_PAGE"])
TITLE = re.compile(r"(?:class|function|exception) pelkqelta\.(\w+)")


def sections():
    return {m.group(1): "\n".join(lines) for title, lines in PAGE.subsections.items()
            if (m := TITLE.match(title))}


def public_members(cls):
    """What a user of `cls` calls: public methods and properties from the package's own code,
    not those of built-in bases (tuple.count, Exception.args)."""
    names = set()
    for name in dir(cls):
        if name.startswith("_"):
            continue
        owner = next(k for k in cls.__mro__ if name in vars(k))
        member = vars(owner)[name]
        if owner.__module__.startswith("pelkqelta") and (
                callable(member) or isinstance(member, (property, staticmethod, classmethod))):
            names.add(name)
    return names


def test_every_exported_name_has_its_section_and_no_other():
    documented = set(sections())
    exported = set(pelkqelta.__all__)
    assert documented == exported, (
        f"names without a section: {sorted(exported - documented)}; "
        f"sections of no exported name: {sorted(documented - exported)}")


def test_every_class_section_names_its_public_members():
    found = sections()
    missing = {}
    for name in pelkqelta.__all__:
        cls = getattr(pelkqelta, name)
        if not inspect.isclass(cls):
            continue
        text = plain(found.get(name, ""))
        absent = sorted(m for m in public_members(cls)
                        if not re.search(rf"\\fB{re.escape(m)}(?:\(| \(property\))", text))
        if absent:
            missing[name] = absent
    assert not missing, f"public members the page leaves out: {missing}"
    assert {"config", "stream", "poll"} <= public_members(pelkqelta.Hub)
