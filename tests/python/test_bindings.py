"""The extension, its type stub and the Python layer describe the same calls."""

import ast
import os
import re

import pytest

import pelkqelta as pq
from pelkqelta import _pelkqelta

STUB = os.path.join(os.path.dirname(pq.__file__), "_pelkqelta.pyi")


def stub_tree():
    with open(STUB) as stub:
        return ast.parse(stub.read())


def stub_classes():
    """{class: {method or property: [parameter names without self]}}, bases folded in."""
    classes = {}
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for base in node.bases:
                members.update(classes[base.id])
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members[item.name] = [a.arg for a in item.args.args[1:]]
            classes[node.name] = members
    return classes


def extension_parameters(function):
    """Parameter names from pybind11's signature line, e.g. ``take(self: ..., limit: int)``."""
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1 : line.rindex(")")]
    names = re.findall(r"(?:^|, )(\w+):", inside)
    return [n for n in names if n != "self"]


@pytest.mark.parametrize("name", ["Hub", "Session", "StreamBuffers"])
def test_the_stub_matches_each_extension_class(name):
    expected = stub_classes()[name]
    cls = getattr(_pelkqelta, name)
    bound = {member for member in dir(cls) if not member.startswith("_")}
    if (cls.__init__.__doc__ or "").startswith("__init__("):  # a constructor is bound
        bound.add("__init__")
    assert bound == set(expected)
    for member, parameters in expected.items():
        attribute = getattr(cls, member)
        if isinstance(attribute, property):
            assert parameters == []
        else:
            assert extension_parameters(attribute) == parameters, member


def test_the_stub_names_every_module_attribute():
    tree = stub_tree()
    names = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    names |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    public = {n for n in dir(_pelkqelta) if not n.startswith("__")}
    assert public == names - {"_Core"}


def test_hub_and_session_bind_every_listed_call_and_the_package_offers_it():
    for entry in _pelkqelta.calls:
        name, kind = entry[0], entry[1]
        assert hasattr(_pelkqelta.Hub, name) and hasattr(_pelkqelta.Session, name), name
        public = name[len("get_"):] if kind == "get" else name
        for cls in (pq.Hub, pq.Session):
            method = getattr(cls, public)
            assert method.__doc__ == entry[4]
            expected = [] if kind != "set" else [entry[3]]
            assert list(method.__annotations__)[:-1] == expected, (cls, public)
