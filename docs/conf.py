"""Sphinx configuration of yarvel's documentation site (bash scripts/docs.sh builds it).

The guide pages are Markdown (MyST); the Python reference is generated from the
installed package (autodoc reads the module's docstrings and nanobind's signatures),
the command-line reference from yarvel.cli.build_parser() (sphinx-argparse), and the
C++ reference from Doxygen's XML of include/yarvel (breathe). The extension
`reference_check` fails the build when a public Python name or C++ class is missing
from the reference.
"""

import os
import pathlib
import sys

from sphinx.ext.autodoc import MethodDocumenter, ModuleDocumenter

import yarvel

# The types of the bound classes' methods and static methods (nanobind's).
BOUND_ROUTINES = (type(yarvel.Transform.apply), type(yarvel.get_log_level))

DOCS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "yarvel"
author = "the yarvel developers"
copyright = "the yarvel developers"  # noqa: A001 - Sphinx reads this name
release = version = yarvel.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinxarg.ext",
    "breathe",
    "reference_check",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_generated/doxygen", "requirements.txt"]
root_doc = "index"

# Markdown: anchors for the headings (links such as robot-files.md#package-paths),
# ```{directive} blocks, and the README's tables and code blocks as they are.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

html_theme = "furo"
html_title = f"yarvel {release}"
html_static_path = []

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True}
# The Python-side signatures without their types: NumPy's ArrayLike would be spelled
# out in full (the stubs give type checkers the types; the docstrings say the shapes).
autodoc_typehints = "none"
# A class's signature is that of its __init__, whose docstring holds it (the bindings').
autoclass_content = "both"

breathe_projects = {
    "yarvel": os.environ.get("YARVEL_DOXYGEN_XML", str(DOCS / "_generated" / "doxygen" / "xml"))
}
breathe_default_project = "yarvel"
breathe_default_members = ("members",)


def plain_text_docstring(app, what, name, obj, options, lines):
    """The docstrings are plain text written for help(): a `|x|` there is an
    absolute value, not a substitution."""
    lines[:] = [line.replace("|", "\\|") for line in lines]


class BoundMethodDocumenter(MethodDocumenter):
    """The methods of the bound classes (nanobind's nb_method and nb_func) as
    methods: autodoc would take them for attributes and drop their signatures,
    which their docstrings' first lines give."""

    objtype = "boundmethod"
    directivetype = "method"
    priority = MethodDocumenter.priority + 20

    @classmethod
    def can_document_member(cls, member, membername, isattr, parent):
        return type(member) in BOUND_ROUTINES and not isinstance(parent, ModuleDocumenter)


def without_self(app, what, name, obj, options, signature, return_annotation):
    """The docstring signatures of bound methods name `self`; Python's do not show it."""
    if what in ("method", "boundmethod", "class") and signature and signature.startswith("(self"):
        signature = "(" + signature[len("(self") :].lstrip(", ")
    return signature, return_annotation


def setup(app):
    app.add_autodocumenter(BoundMethodDocumenter)
    app.connect("autodoc-process-signature", without_self)
    app.connect("autodoc-process-docstring", plain_text_docstring)
