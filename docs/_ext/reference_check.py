"""Fails the documentation build when the reference misses a public name.

Public Python names are those in ``yarvel.__all__`` (the collision names included
when the module was built with them) and the public attributes of each class among
them; public C++ classes are the classes and structs that the headers of
include/yarvel define at namespace level, outside the `detail` namespaces. Each
missing one is a warning, which the build (``-W``) turns into an error listing them
all.
"""

import inspect
import pathlib
import re

import tomllib
from sphinx.util import logging

import yarvel

logger = logging.getLogger(__name__)

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADERS = ROOT / "include" / "yarvel"
# `class YARVEL_API Name {`, `struct Name {`, `class Name : public Base {`; not a
# forward declaration (`class Name;`) and not a nested type (indented).
CLASS_DEFINITION = re.compile(
    r"^(?:class|struct)\s+(?:[A-Z_]+_API\s+)?(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{"
)
NAMESPACE_OPENS = re.compile(r"^namespace (\w+) \{")
NAMESPACE_CLOSES = re.compile(r"^\}\s*// namespace")


def public_python_names():
    names = []
    for name in yarvel.__all__:
        names.append(f"yarvel.{name}")
        value = getattr(yarvel, name)
        if inspect.isclass(value) and not isinstance(value, type(yarvel.JointType)):
            names += [
                f"yarvel.{name}.{member}" for member in vars(value) if not member.startswith("_")
            ]
    return names


def public_cpp_classes():
    """yarvel::Name for each class the headers define, less those of a `detail`
    namespace (the library's own helpers)."""
    classes = set()
    for header in sorted(HEADERS.glob("*.hpp")):
        namespaces = []
        for line in header.read_text().splitlines():
            if opened := NAMESPACE_OPENS.match(line):
                namespaces.append(opened.group(1))
            elif NAMESPACE_CLOSES.match(line):
                namespaces.pop()
            elif (defined := CLASS_DEFINITION.match(line)) and "detail" not in namespaces:
                classes.add("::".join(namespaces + [defined.group(1)]))
    return sorted(classes)


def documented_cpp_names(env):
    root = env.domaindata["cpp"]["root_symbol"]
    names = set()
    for symbol in root.get_all_symbols():
        declaration = getattr(symbol, "declaration", None)
        if declaration is not None and declaration.objectType in ("class", "struct", "union"):
            names.add(str(symbol.get_full_nested_name()))
    return names


def check_reference(app, env):
    documented = set(env.domaindata["py"]["objects"])
    missing = [name for name in public_python_names() if name not in documented]
    cpp_documented = documented_cpp_names(env)
    missing += [name for name in public_cpp_classes() if name not in cpp_documented]
    for name in missing:
        logger.warning(
            "public name missing from the reference: %s", name, type="reference", subtype="missing"
        )
    return []


def check_requirements(app):
    """The `docs` extra of pyproject.toml and docs/requirements.txt (what
    scripts/setup.sh --docs installs) name the same tools."""
    extra = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"][
        "optional-dependencies"
    ]["docs"]
    lines = (ROOT / "docs" / "requirements.txt").read_text().splitlines()
    listed = [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]
    if sorted(extra) != sorted(listed):
        logger.warning(
            "the docs extra of pyproject.toml %s differs from docs/requirements.txt %s",
            sorted(extra),
            sorted(listed),
            type="reference",
            subtype="requirements",
        )


def setup(app):
    app.connect("builder-inited", check_requirements)
    app.connect("env-check-consistency", check_reference)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
