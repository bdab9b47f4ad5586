#!/usr/bin/env python3
"""Fails when a C++ source under the given directories names a floating-point type, includes the
floating-point math headers, calls their functions or writes a floating literal.

Used for code whose results every node must reproduce bit for bit (the committee election): a
floating-point value there would let two machines disagree. Comments and string literals are
ignored, so prose and texts like "1.50" do not count.
Usage: check_no_float.py DIR...
"""
import pathlib
import re
import sys

STRIP = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
RULES = [
    ("floating-point type", re.compile(r"\b(float|double|_Float\d+x?|__float128|__float80|__bf16|_Float16)\b")),
    ("floating-point header", re.compile(r"#\s*include\s*<(cmath|math\.h|cfenv|fenv\.h|complex|stdfloat)>")),
    ("floating-point function",
     re.compile(r"\b(std::)?(log|log2|log10|log1p|exp|exp2|expm1|pow|sqrt|cbrt|ldexp|frexp|fma|floor|ceil|round|lround|llround|trunc|fmod|modf|nearbyint|rint|lrint)\s*\(")),
    # A floating literal: digits with a point or a decimal exponent, or a hexadecimal float with a
    # binary exponent. Integer literals (also hexadecimal ones holding e/E) do not match.
    ("floating literal", re.compile(
        r"(?<![\w.'])(\d[\d']*\.[\d']*([eE][+-]?\d+)?[fFlL]?|\.\d[\d']*([eE][+-]?\d+)?[fFlL]?|\d[\d']*[eE][+-]?\d+[fFlL]?"
        r"|0[xX][\da-fA-F']*\.?[\da-fA-F']*[pP][+-]?\d+[fFlL]?)(?![\w.])")),
]


def strip(text: str) -> str:
    # Keep line breaks so that reported line numbers stay right.
    return STRIP.sub(lambda m: "\n" * m.group(0).count("\n") if m.group(0).startswith(("/", "R")) else '""', text)


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = 0
    files = 0
    for root in sys.argv[1:]:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in {".cpp", ".hpp", ".h", ".cc", ".inc"}:
                continue
            files += 1
            for n, line in enumerate(strip(path.read_text(encoding="utf-8")).splitlines(), 1):
                for what, rule in RULES:
                    m = rule.search(line)
                    if m:
                        print(f"{path}:{n}: {what}: {m.group(0)}")
                        found += 1
    if files == 0:
        print("no C++ sources found", file=sys.stderr)
        return 2
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
