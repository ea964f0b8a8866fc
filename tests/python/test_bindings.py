"""The extension, its type stub and the Python layer describe the same calls."""

import ast
import inspect
import os
import re

import pytest

import pelkqelta as pq
from pelkqelta import _pelkqelta
from pelkqelta._calls import HubCalls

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


def stub_core_parameters():
    """{call of the stub's _Core: [(parameter, kind)]}, self included."""
    core = next(n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == "_Core")
    kinds = (("posonlyargs", inspect.Parameter.POSITIONAL_ONLY),
             ("args", inspect.Parameter.POSITIONAL_OR_KEYWORD),
             ("kwonlyargs", inspect.Parameter.KEYWORD_ONLY))
    return {f.name: [(a.arg, kind) for field, kind in kinds for a in getattr(f.args, field)]
            for f in core.body if isinstance(f, ast.FunctionDef)}


@pytest.mark.parametrize("cls", [pq.Hub, pq.Session], ids=["Hub", "Session"])
def test_the_packages_calls_take_the_parameters_the_stub_names(cls):
    stub = stub_core_parameters()
    for name, kind, message, argument, summary, read_back in _pelkqelta.calls:
        assert hasattr(_pelkqelta.Hub, name) and hasattr(_pelkqelta.Session, name), name
        method = getattr(cls, name[len("get_"):] if kind == "get" else name)
        taken = f" Takes a {message} or its dict form." if kind == "set" else ""
        assert method.__doc__ == summary + taken
        signature = inspect.signature(method)
        assert [(p.name, p.kind) for p in signature.parameters.values()] == stub[name], name


class RecordingCore:
    """A core that records the calls made on it and answers reads with `current`."""

    def __init__(self, current=b""):
        self.calls, self.current = [], current

    def __getattr__(self, name):
        def call(*arguments):
            self.calls.append((name, arguments))
            return self.current

        return call


def calls_on(core):
    calls = HubCalls.__new__(HubCalls)
    calls._core = core
    return calls


def test_every_write_takes_its_message_by_position_or_by_its_keyword():
    writes = [entry for entry in _pelkqelta.calls if entry[1] == "set"]
    assert {"config", "parameters", "settings", "selection", "control"} <= {w[3] for w in writes}
    for name, _kind, message, argument, _summary, _read_back in writes:
        value = getattr(pq, message)()
        core = RecordingCore()
        getattr(calls_on(core), name)(value)
        getattr(calls_on(core), name)(**{argument: value.to_dict()})
        assert core.calls == [(name, (value._pack(),))] * 2, name
        with pytest.raises(TypeError, match=f"missing a required argument: '{argument}'"):
            getattr(calls_on(core), name)(value=value)
        with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
            getattr(calls_on(core), name)(value, colour=1)


def test_each_update_reads_with_the_get_that_reads_its_set_back():
    pairs = {(e[5], e[0]) for e in _pelkqelta.calls if e[1] == "set" and e[5]}
    assert ("get_config", "set_config") in pairs
    assert "select_channels" not in {write for _, write in pairs}  # nothing reads it back
    for read, write in pairs:
        message = next(e[2] for e in _pelkqelta.calls if e[0] == read)
        cls = getattr(pq, message)
        core = RecordingCore(cls()._pack())
        written = getattr(calls_on(core), "update_" + read[len("get_"):])()
        assert [name for name, _ in core.calls] == [read, write]
        assert written == cls()
