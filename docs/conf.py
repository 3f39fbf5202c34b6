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

import yarvel

DOCS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "yarvel"
author = "the yarvel developers"
copyright = "the yarvel developers"  # noqa: A001 - Sphinx reads this name
release = version = yarvel.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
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
autodoc_typehints = "signature"

breathe_projects = {"yarvel": os.environ.get("YARVEL_DOXYGEN_XML", str(DOCS / "_generated" / "doxygen" / "xml"))}
breathe_default_project = "yarvel"
breathe_default_members = ("members",)
