"""Runs every example and keeps its output for the site (docs/examples.md shows it).

Each Python script of examples/ runs with this interpreter (the .venv that has
yarvel installed), each C++ example program from the build tree; a run that fails
or takes longer than TIMEOUT seconds fails this script, naming the example and
showing its output. The outputs go to docs/_generated/examples/NAME.txt, with the
pictures the examples draw beside them.

    .venv/bin/python docs/run_examples.py [--build-dir build]
"""

import argparse
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
OUTPUT = ROOT / "docs" / "_generated" / "examples"
TIMEOUT = 300


def python_examples():
    """Each script with the arguments it is run with (an output folder for the
    ones that write files)."""
    return [
        ([sys.executable, str(script)] + extra_arguments(script), script.stem)
        for script in sorted(EXAMPLES.glob("*.py"))
    ]


def extra_arguments(script):
    return [str(OUTPUT)] if script.stem == "reachability_map" else []


def cpp_examples(build_dir):
    runs = []
    for source in sorted(EXAMPLES.glob("*.cpp")):
        program = build_dir / source.stem
        if not program.exists():
            sys.exit(
                f"run_examples: {program} is missing: build it first "
                f"(bash scripts/build.sh --target {source.stem})"
            )
        runs.append(([str(program)], source.stem))
    return runs


def run(command, name):
    start = time.monotonic()
    try:
        done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as error:
        return (
            False,
            f"{name}: no answer within {TIMEOUT} s\n{error.stdout or ''}{error.stderr or ''}",
        )
    output = done.stdout + done.stderr
    (OUTPUT / f"{name}.txt").write_text(output)
    status = "ok" if done.returncode == 0 else f"FAILED (exit status {done.returncode})"
    print(f"   {name}: {status} ({time.monotonic() - start:.1f} s)")
    return done.returncode == 0, output


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path, default=ROOT / "build")
    args = parser.parse_args()
    OUTPUT.mkdir(parents=True, exist_ok=True)
    failures = []
    for command, name in python_examples() + cpp_examples(args.build_dir):
        ok, output = run(command, name)
        if not ok:
            failures.append(f"== {name}\n{output}")
    if failures:
        sys.exit("run_examples: examples failed:\n" + "\n".join(failures))


if __name__ == "__main__":
    main()
