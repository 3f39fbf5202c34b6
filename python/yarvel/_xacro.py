"""Xacro files: expanded with the xacro package (the optional extra
``yarvel[xacro]``), then read by the URDF reader.

A xacro file is a program: its ``${...}`` expressions reach enough of Python to
run commands. A file is therefore expanded only when its name ends in .xacro or
the caller asks for it; a file read as URDF that still holds xacro is refused
with a message that says how to ask.

xacro resolves ``$(find PKG)`` through ROS tools that a plain Python set-up
lacks; while a file is expanded, its package look-ups (``$(find)``,
``find()`` in ``$(eval)``, and ``package://`` include names) are pointed at
yarvel's resolver instead. xacro keeps its state in module globals, so one
expansion runs at a time.
"""

import contextlib
import io
import os
import threading
import warnings
import xml.etree.ElementTree as ElementTree

import _yarvel

XACRO_NAMESPACES = ("http://www.ros.org/wiki/xacro", "http://ros.org/wiki/xacro")
INSTALL_HINT = "pip install 'yarvel[xacro]'"

_expansion_lock = threading.Lock()


class XacroMissingError(ImportError):
    """The xacro package is not installed."""


def _import_xacro(path):
    try:
        import xacro
        import xacro.substitution_args  # noqa: F401 - the hooks live there
    except ImportError as error:
        raise XacroMissingError(
            f"reading {os.fspath(path)} needs the xacro package, which is not installed: "
            f"{INSTALL_HINT}"
        ) from error
    return xacro


def has_xacro_suffix(path: "str | os.PathLike[str]") -> bool:
    return os.fspath(path).endswith(".xacro")


def declares_xacro_namespace(path: "str | os.PathLike[str]") -> bool:
    """True when the root element of the XML file at `path` declares the xacro
    namespace; False for any file that is not XML (the reader will say why)."""
    try:
        for event, item in ElementTree.iterparse(path, events=("start-ns", "start")):
            if event == "start":
                return False  # the root's own declarations all came before it
            if item[1] in XACRO_NAMESPACES:
                return True
    except (ElementTree.ParseError, OSError, UnicodeError):
        return False
    return False


def _holds_substitution(text):
    return text is not None and ("${" in text or "$(" in text)


def _is_xacro_name(name):
    return name.startswith("{") and name[1:].partition("}")[0] in XACRO_NAMESPACES


def holds_unexpanded_xacro(source) -> bool:
    """True when the XML at `source` (a path or a binary file object) declares the
    xacro namespace and still holds xacro: an element or attribute of that namespace,
    or a ``${...}`` / ``$(...)`` in an attribute or a text. False for a document that
    is not XML (the reader will say why)."""
    declared = False
    try:
        if isinstance(source, (str, os.PathLike)):
            with open(source, "rb") as stream:
                data = stream.read()
            if b"ros.org/wiki/xacro" not in data:  # most files: no need to parse them here
                return False
            source = io.BytesIO(data)
        for event, item in ElementTree.iterparse(source, events=("start-ns", "end")):
            if event == "start-ns":
                declared = declared or item[1] in XACRO_NAMESPACES
            elif declared and (
                _is_xacro_name(item.tag)
                or any(
                    _is_xacro_name(name) or _holds_substitution(value)
                    for name, value in item.attrib.items()
                )
                or _holds_substitution(item.text)
                or _holds_substitution(item.tail)
            ):
                return True
    except (ElementTree.ParseError, OSError, UnicodeError):
        return False
    return False


class UnexpandedXacroError(RuntimeError):
    """A description read as URDF still holds xacro, and no expansion was asked for."""

    def __init__(self, name: str, how: str) -> None:
        super().__init__(unexpanded_message(name, how))
        self.filename = name


def unexpanded_message(name: str, how: str) -> str:
    """The one-line error of a description `name` that holds unexpanded xacro; `how`
    says how to ask for expansion (e.g. "pass xacro=True")."""
    return (
        f"{name}: holds unexpanded xacro (${{...}} or xacro: elements), which is expanded "
        f"only when asked: {how} if the file comes from a trusted source (a xacro file "
        "is a program that can run commands)"
    )


def _resolver(path, package_dirs):
    def resolve(uri):
        return _yarvel.resolve_resource(uri, package_dirs=package_dirs, urdf_path=path)

    return resolve


@contextlib.contextmanager
def _package_lookups(xacro, resolve, failures):
    """xacro's package look-ups answered by `resolve` while the block runs. The
    resolver's errors are also kept in `failures`: xacro wraps them in
    messages of its own that repeat them."""
    substitution_args = xacro.substitution_args

    def resolved(uri):
        try:
            return resolve(uri)
        except RuntimeError as error:
            failures.append(error)
            raise

    def find(package):
        return resolved(f"package://{package}")

    def abs_filename_spec(filename_spec):
        if filename_spec.startswith("package://"):
            return resolved(filename_spec)
        return original_abs_filename_spec(filename_spec)

    original_find = substitution_args._eval_find
    original_eval_find = substitution_args._eval_dict.get("find")
    original_abs_filename_spec = xacro.abs_filename_spec
    substitution_args._eval_find = find
    substitution_args._eval_dict["find"] = find
    xacro.abs_filename_spec = abs_filename_spec
    try:
        yield
    finally:
        substitution_args._eval_find = original_find
        substitution_args._eval_dict["find"] = original_eval_find
        xacro.abs_filename_spec = original_abs_filename_spec


def _error_text(error):
    text = " ".join(str(error).split())
    return text or type(error).__name__


class _ArgumentTable(dict):
    """xacro's table of arguments (name -> value), noting the name of each
    ``<xacro:arg>`` the expansion meets: xacro asks the table whether it holds
    the name before it sets the declared default, and asks nothing else that way."""

    def __init__(self, given):
        super().__init__(given)
        self.declared = []

    def __contains__(self, name):
        if name not in self.declared:
            self.declared.append(name)
        return super().__contains__(name)


def _expand(path, mappings, package_dirs):
    """(the expanded document, the argument table) of the xacro file at `path`."""
    xacro = _import_xacro(path)
    path = os.path.abspath(os.fspath(path))
    if not os.path.isfile(path):
        raise RuntimeError(f"xacro: no such file: {path}")
    arguments = _ArgumentTable({str(name): str(value) for name, value in (mappings or {}).items()})
    dirs = None if package_dirs is None else [os.fspath(entry) for entry in package_dirs]
    failures = []
    with _expansion_lock, _package_lookups(xacro, _resolver(path, dirs), failures):
        try:
            document = xacro.process_file(path, mappings=arguments)
        except Exception as error:  # noqa: BLE001 - xacro raises many kinds
            cause = failures[-1] if failures else error
            raise RuntimeError(f"xacro: {path}: {_error_text(cause)}") from error
        finally:
            # xacro keeps the name of every file it included, for its --deps
            # option: a long-running program would collect them forever.
            del xacro.all_includes[:]
    return document, arguments


class UnknownXacroArgumentError(ValueError):
    """A xacro argument was given that the file does not declare."""


def _refuse_unknown_arguments(path, mappings, arguments):
    """A misspelt argument would otherwise be ignored and its default used."""
    unknown = [str(name) for name in (mappings or {}) if str(name) not in arguments.declared]
    if not unknown:
        return
    declared = (
        "it declares no arguments"
        if not arguments.declared
        else "declared: " + ", ".join(arguments.declared)
    )
    raise UnknownXacroArgumentError(
        f"xacro: {os.path.abspath(os.fspath(path))}: unknown argument"
        f"{'s' if len(unknown) > 1 else ''} {', '.join(unknown)}; {declared}"
    )


def expand_xacro_file(path, mappings=None, package_dirs=None):
    """The URDF text of the xacro file at `path` (str or PathLike)."""
    document, arguments = _expand(path, mappings, package_dirs)
    _refuse_unknown_arguments(path, mappings, arguments)
    return document.toxml()


def xacro_arguments(path, package_dirs=None):
    """The arguments the xacro file at `path` declares: name -> default, in the
    order the expansion meets them (with every default in force)."""
    _, arguments = _expand(path, None, package_dirs)
    return {name: arguments[name] for name in arguments.declared}


def _count_elements(urdf_text):
    """(links, joints) directly inside the robot element; None when not XML."""
    try:
        root = ElementTree.fromstring(urdf_text)
    except ElementTree.ParseError:
        return None
    return len(root.findall("link")), len(root.findall("joint"))


def warn_if_only_macros(path, urdf_text, stacklevel=2):
    counts = _count_elements(urdf_text)
    if counts is None:
        return
    links, joints = counts
    if joints == 0 and links <= 1:
        warnings.warn(
            f"{os.fspath(path)} holds only macros ({links} link{'s' if links != 1 else ''}, "
            "no joint once expanded): include it from a xacro file that calls them, "
            "and load that one",
            UserWarning,
            stacklevel=stacklevel + 1,
        )


def robot_from_xacro_file(path, mappings=None, package_dirs=None):
    """The Robot of the xacro file at `path`; see Robot.from_xacro_file."""
    urdf_text = expand_xacro_file(path, mappings, package_dirs)
    warn_if_only_macros(path, urdf_text)
    parser = _yarvel.URDFParser()
    parser.base_directory = os.path.dirname(os.path.abspath(os.fspath(path)))
    robot = parser.parse_string(urdf_text)
    # Its meshes are found later as its includes were found now.
    robot.urdf_path = os.path.abspath(os.fspath(path))
    robot.package_dirs = [os.fspath(entry) for entry in package_dirs or ()]
    return robot
