"""The type stub and the live module agree: the same public names, the same docstrings, and
for every function the same parameter names and defaults, so the stub cannot drift."""

import ast
import enum
from pathlib import Path
from typing import Any

import pytest

import orvelparse

STUB = Path(__file__).resolve().parent.parent / "src" / "python" / "orvelparse.pyi"
TREE = ast.parse(STUB.read_text(encoding="utf-8"))

Definition = ast.FunctionDef | ast.ClassDef

# Bookkeeping every bound class carries; a stub does not spell it out.
RUNTIME_ONLY = {"__init__", "__doc__", "__module__", "__dict__", "__weakref__"}


def public(name: str) -> bool:
    """Names the stub must match: not private, but dunders the binding defines itself."""
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def stub_members(body: list[ast.stmt]) -> dict[str, Definition]:
    return {node.name: node for node in body if isinstance(node, Definition) and public(node.name)}


def stub_classes() -> dict[str, ast.ClassDef]:
    """The module's classes; a private one (a Protocol for type checkers only) is not in the module."""
    return {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef) and public(node.name)}


def is_enum(cls: type) -> bool:
    return issubclass(cls, enum.Enum)


def stub_enum_members(node: ast.ClassDef) -> dict[str, object]:
    """NAME = value assignments of an enum class in the stub."""
    out: dict[str, object] = {}
    for item in node.body:
        if isinstance(item, ast.Assign) and len(item.targets) == 1 and isinstance(item.targets[0], ast.Name):
            out[item.targets[0].id] = ast.literal_eval(item.value)
    return out


def constructible(cls: type) -> bool:
    try:
        cls()
        return True
    except TypeError as error:
        assert str(error) == f"orvelparse.{cls.__name__}: No constructor defined!"
        return False


def stub_functions() -> list[tuple[str, ast.FunctionDef, Any]]:
    """(qualified name, stub definition, live object) of every function, method and property."""
    out: list[tuple[str, ast.FunctionDef, Any]] = []
    for name, node in stub_members(TREE.body).items():
        if isinstance(node, ast.FunctionDef):
            out.append((name, node, getattr(orvelparse, name)))
    for cls_name, cls in stub_classes().items():
        live = vars(getattr(orvelparse, cls_name))
        for name, member in stub_members(cls.body).items():
            # A class without a constructor of its own declares one no call can satisfy (below).
            if name == "__init__" and not constructible(getattr(orvelparse, cls_name)):
                continue
            if isinstance(member, ast.FunctionDef):
                out.append((f"{cls_name}.{name}", member, live.get(name)))
    return out


def runtime_doc(obj: Any) -> str | None:
    """The docstring as the binding wrote it, without the signature line pybind11 puts first."""
    doc: str | None = obj.__doc__
    if isinstance(obj, property) or doc is None:
        return doc or None
    rest = doc.split("\n", 1)[1]
    # pybind11 writes "signature\n" and, when there is a docstring, "\n" + docstring + "\n".
    return rest[1:-1] if rest else None


def runtime_signature(obj: Any) -> ast.arguments:
    """The parameters of pybind11's signature line, parsed as Python."""
    line = obj.__doc__.split("\n", 1)[0]
    definition = ast.parse(f"def {line}: ...").body[0]
    assert isinstance(definition, ast.FunctionDef)
    return definition.args


def parameters(args: ast.arguments) -> list[tuple[str, object]]:
    """(name, default) of every parameter; defaults compared by value."""
    missing = object()
    names = [a.arg for a in args.posonlyargs + args.args]
    defaults: list[object] = [missing] * (len(names) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    out: list[tuple[str, object]] = [(n, None if d is missing else ("default", d)) for n, d in zip(names, defaults)]
    # Keyword-only parameters (after *), with their defaults.
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        out.append((a.arg, ("keyword", None if d is None else ast.literal_eval(d))))
    return out


def is_property(node: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def test_module_names_agree() -> None:
    live = {n for n in vars(orvelparse) if not n.startswith("_")}
    assert set(stub_members(TREE.body)) == live
    assert ast.get_docstring(TREE) == orvelparse.__doc__


def test_the_stub_declares_the_version() -> None:
    declared = [node.target.id for node in TREE.body
                if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)]
    assert "__version__" in declared
    assert isinstance(orvelparse.__version__, str)


@pytest.mark.parametrize("name", list(stub_classes()))
def test_class_members_and_docs_agree(name: str) -> None:
    cls = getattr(orvelparse, name)
    node = stub_classes()[name]
    assert ast.get_docstring(node) == cls.__doc__
    assert [ast.unparse(base) for base in node.bases] == [
        base.__name__ if base.__module__ in ("builtins", "orvelparse") else f"{base.__module__}.{base.__name__}"
        for base in cls.__bases__ if base.__module__ != "pybind11_builtins"]
    if is_enum(cls):
        assert stub_enum_members(node) == {m.name: m.value for m in cls}
        return
    live = {n for n in vars(cls) if public(n) and n not in RUNTIME_ONLY}
    declared = set(stub_members(node.body)) - {"__init__"}
    assert declared == live


@pytest.mark.parametrize("name", [n for n in stub_classes() if not is_enum(getattr(orvelparse, n))
                                  and not issubclass(getattr(orvelparse, n), BaseException)])
def test_init_is_declared_as_python_can_construct(name: str) -> None:
    """A class Python can construct declares its constructor; one it cannot declares a
    constructor whose one parameter is Never, so a type checker refuses every call."""
    init = stub_members(stub_classes()[name].body).get("__init__")
    assert isinstance(init, ast.FunctionDef)
    takes_never = [ast.unparse(a.annotation) for a in init.args.posonlyargs if a.annotation] == ["Never"]
    assert takes_never != constructible(getattr(orvelparse, name))


@pytest.mark.parametrize("name,node,live", stub_functions(), ids=[f[0] for f in stub_functions()])
def test_function_docs_and_parameters_agree(name: str, node: ast.FunctionDef, live: Any) -> None:
    assert live is not None
    assert is_property(node) == isinstance(live, property)
    if is_property(node):
        assert ast.get_docstring(node) == runtime_doc(live)
        return
    assert ast.get_docstring(node) == runtime_doc(live)
    assert parameters(node.args) == parameters(runtime_signature(live))
    assert not node.args.vararg and not node.args.kwarg

