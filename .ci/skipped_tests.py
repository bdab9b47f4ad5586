#!/usr/bin/env python3
"""Reads a CTest JUnit report (ctest --output-junit) and fails when a test was skipped.

    skipped_tests.py REPORT [ALLOWED_TEST ...]

Every skipped test is printed with the reason it gave (GoogleTest's GTEST_SKIP message, or the
"SKIP ..." line of a script that exited 77). Tests named in ALLOWED_TEST are printed but do not fail
the run; a name allowed but not skipped is reported too, so the list cannot outlive its reason.
"""
import sys
import xml.etree.ElementTree as ET


def reason(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1].strip()
        if line.startswith("SKIP"):
            return line.strip()
    return "(no reason given)"


def test_name(case):
    # CTest's GoogleTest discovery appends "  # GetParam() = ..." to a parameterised test's name;
    # the names allowed, and printed, are the tests' own.
    return case.get("name").split("  # GetParam() = ")[0]


def main():
    report, allowed = sys.argv[1], set(sys.argv[2:])
    skipped = {}
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            skipped[test_name(case)] = reason(case.findtext("system-out") or "")
    unexpected = sorted(name for name in skipped if name not in allowed)
    for name in sorted(skipped):
        kind = "allowed skip" if name in allowed else "SKIPPED"
        print(f"{kind}: {name}: {skipped[name]}")
    for name in sorted(allowed - skipped.keys()):
        print(f"note: {name} is allowed to skip but ran")
    if unexpected:
        print(f"CI: {len(unexpected)} test(s) skipped in {report}; every test must run here", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
