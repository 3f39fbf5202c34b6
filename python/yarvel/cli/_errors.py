"""What a failed command reports: the error kinds and their exit statuses."""

EXIT_OK = 0
EXIT_INPUT_ERROR = 1
EXIT_USAGE = 2
EXIT_UNSOLVED = 3
EXIT_INTERRUPTED = 130  # 128 + SIGINT
EXIT_CLOSED_PIPE = 141  # 128 + SIGPIPE

EXIT_CODES_HELP = """\
exit status:
  0  success
  1  input error (missing file, invalid URDF, unknown link, wrong number of
     joint values, malformed targets file, ...)
  2  usage error (unknown option, missing argument)
  3  ik: some targets were left unsolved, or a --trajectory has discontinuities
     (the solutions file is still written)
  130  interrupted (Ctrl-C); no output file is written
  141  standard output was closed early (e.g. piped into head)
"""


class InputError(Exception):
    """A problem with what the user gave us; the message is shown as is."""


class UsageError(Exception):
    """A command line that makes no sense; exit status 2."""


class UnsolvedTargets(Exception):
    """ik finished but left targets unsolved; exit status 3."""
