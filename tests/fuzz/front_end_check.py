"""Runs every compile command of a configured build through the compiler's front end only
(-fsyntax-only: parsing, templates instantiated, no code generation or linking).

`make test` runs it over the fuzz build's commands: a change the fuzz compiler rejects fails the
test run for a fraction of the fuzz build's time, without building or running the targets.

    python tests/fuzz/front_end_check.py build/fuzz/compile_commands.json -j 3
"""

import argparse
import json
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def front_end_only(entry):
    """The entry's command with its object output dropped and -c turned into -fsyntax-only."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a == "-c":
            out.append("-fsyntax-only")
        else:
            out.append(a)
    return out


def check(entry):
    done = subprocess.run(front_end_only(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], done.returncode, done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("commands", help="compile_commands.json of a configured build")
    parser.add_argument("-j", "--jobs", type=int, default=2)
    opts = parser.parse_args()
    with open(opts.commands) as f:
        entries = json.load(f)
    with ThreadPoolExecutor(max(opts.jobs, 1)) as pool:
        results = list(pool.map(check, entries))
    if not entries:
        print("no compile commands", file=sys.stderr)
        return 1
    failed = [(name, err) for name, rc, err in results if rc != 0]
    for name, err in failed:
        print(f"== {name}\n{err}", file=sys.stderr)
    compiler = front_end_only(entries[0])[0]
    print(f"{len(entries) - len(failed)} of {len(entries)} sources pass the front end of {compiler}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
