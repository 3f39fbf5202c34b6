"""The command's parser as the command-line reference shows it (docs/cli.md).

It is yarvel.cli.build_parser() itself; only the free text under each command
(its examples and exit statuses, laid out for a terminal) becomes a literal block,
so that Sphinx shows it as `--help` prints it instead of reading it as markup.
"""

import argparse
import textwrap

from yarvel.cli import build_parser


def as_literal_block(text):
    return "::\n\n" + textwrap.indent(text, "   ") if text else text


def parser():
    top = build_parser()
    parsers = [top]
    for action in top._actions:  # the subcommands' parsers: argparse keeps them here only
        if isinstance(action, argparse._SubParsersAction):
            parsers += list(action.choices.values())
    for each in parsers:
        each.epilog = as_literal_block(each.epilog)
    return top
