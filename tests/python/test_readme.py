"""The README's code runs as written: its indented blocks, joined in the order they appear, run in
a fresh interpreter, and every expression whose comment opens with a value evaluates to it.

The comment on an expression statement states its value when the comment's first word is a
Python literal (`obs[p]  # 0.5`); a number that ends in "…" (`# 0.3399385… = ...`) is the value
cut to the digits shown.
"""

import ast
import io
import json
import math
import sys
import tokenize
from pathlib import Path

from conftest import run_child

README = Path(__file__).resolve().parents[2] / "README.md"

# Runs the program in the named file and writes the value of every top-level expression statement,
# by the line it ends on, as JSON to stdout's last line.
RUNNER = r"""
import ast, json, numbers, sys

path = sys.argv[1]
tree = ast.parse(open(path, encoding="utf-8").read(), "README.md")
for i, node in enumerate(tree.body):
    if isinstance(node, ast.Expr):
        record = ast.parse(f"__shown__[{node.end_lineno}] = None").body[0]
        record.value = node.value
        tree.body[i] = ast.fix_missing_locations(ast.copy_location(record, node))
shown = {}
exec(compile(tree, "README.md", "exec"), {"__name__": "__main__", "__shown__": shown})

def plain(v):
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    return float(v) if isinstance(v, numbers.Real) else repr(v)

print(json.dumps({line: plain(v) for line, v in shown.items()}))
"""


def code_blocks(text):
    """(first line number, lines) of each indented code block, the 4-space indent removed. As in
    Markdown, an indented line opens a block only after a blank line (it cannot break a paragraph)."""
    blocks, current, after_blank = [], None, True
    for number, line in enumerate(text.splitlines(), 1):
        if current is not None and (line.startswith("    ") or not line.strip()):
            current[1].append(line[4:])
            continue
        current = None
        if line.startswith("    ") and after_blank:
            current = (number, [line[4:]])
            blocks.append(current)
        after_blank = not line.strip()
    return blocks


def is_shell(lines):
    """A block of `make` commands only: the set-up commands, not Python."""
    return all(line.split()[0] == "make" for line in lines if line.strip())


def readme_program():
    """The Python blocks joined in order, each code line on its README line (so tracebacks and the
    values found point into README.md), the lines between them blank."""
    out = []
    for first, lines in code_blocks(README.read_text(encoding="utf-8")):
        if is_shell(lines):
            continue
        out += [""] * (first - 1 - len(out))
        out += lines
    return "\n".join(out) + "\n"


def stated_values(source):
    """{line: (value, tolerance)} for the expression statements whose comment opens with a value."""
    expressions = {node.end_lineno for node in ast.parse(source).body if isinstance(node, ast.Expr)}
    found = {}
    for tok in tokenize.generate_tokens(io.StringIO(source).readline):
        if tok.type != tokenize.COMMENT or tok.start[0] not in expressions or not tok.string[1:].split():
            continue
        word = tok.string[1:].split()[0]
        cut = word.endswith("…")
        try:
            value = ast.literal_eval(word.rstrip("…:,;"))
        except (ValueError, SyntaxError):
            continue
        if cut:
            digits = len(word.rstrip("…").partition(".")[2])
            found[tok.start[0]] = (value, 10.0**-digits)
        else:
            found[tok.start[0]] = (value, None)
    return found


def test_code_blocks_and_shell_blocks():
    text = "Intro\n\n    make run   # set up\n    make test\n\nText\n    not code\n\n    a = 1\n\n    b = a\nEnd\n"
    blocks = code_blocks(text)
    assert blocks == [(3, ["make run   # set up", "make test", ""]), (9, ["a = 1", "", "b = a"])]
    assert [is_shell(lines) for _, lines in blocks] == [True, False]


def test_stated_values():
    source = ("a  # 0.5\nb  # True once loaded\nc  # 2: a weight\nd  # 0.3399… = x\ne  # value, live terms\n"
              "f  # [(P, c), ...]\nn = 8  # 4 sites\n")
    assert stated_values(source) == {1: (0.5, None), 2: (True, None), 3: (2, None), 4: (0.3399, 1e-4)}


def test_readme_snippets_run_in_order_and_show_the_stated_values(tmp_path):
    source = readme_program()
    script = tmp_path / "readme.py"
    script.write_text(source, encoding="utf-8")
    runner = tmp_path / "runner.py"
    runner.write_text(RUNNER, encoding="utf-8")
    run = run_child([sys.executable, str(runner), str(script)], cwd=tmp_path, capture_output=True,
                    text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    shown = {int(line): v for line, v in json.loads(run.stdout.splitlines()[-1]).items()}

    stated = stated_values(source)
    assert stated, "the README states no value"
    for line, (want, tolerance) in stated.items():
        got = shown[line]
        message = f"README.md:{line}: {got!r}, the comment says {want!r}"
        if tolerance is None:
            assert got == want and type(got) is type(want), message
        else:
            # The digits shown are the value's own, cut (not rounded) after the last.
            assert 0 <= (got - want) * math.copysign(1, want) < tolerance, message + "…"
