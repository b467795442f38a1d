#!/usr/bin/env python3
"""Checks that ctest gives every discovered test exactly the labels its program was given.

Usage: test_labels_check.py BUILD_DIR LABELS_FILE, where LABELS_FILE holds one line per test
program, "program=label1,label2". Reads the tests and their properties from
`ctest --show-only=json-v1`, and for each label also what `ctest -N -L` selects, so that the
check sees what a person filtering by label sees.
"""
import json
import os
import re
import subprocess
import sys


def main():
    build, labels_file = sys.argv[1], sys.argv[2]
    expected = {}
    with open(labels_file, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                program, _, labels = line.partition("=")
                expected[program] = set(filter(None, labels.split(",")))
    listing = json.loads(subprocess.run(
        ["ctest", "--test-dir", build, "--show-only=json-v1"],
        check=True, capture_output=True, text=True).stdout)

    faults = []
    by_label = {}
    seen_programs = set()
    for test in listing["tests"]:
        # A cross build runs each program through its emulator: the program is the first word
        # of the command that names one.
        names = [os.path.basename(word) for word in test.get("command") or []]
        program = next((name for name in names if name in expected), names[0] if names else "")
        labels = set()
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels = set(prop["value"])
        for label in labels:
            by_label.setdefault(label, set()).add(test["name"])
        if program not in expected:
            continue
        seen_programs.add(program)
        if labels != expected[program]:
            faults.append(f"{test['name']} ({program}): labels {sorted(labels)}, "
                          f"given {sorted(expected[program])}")
    for program in sorted(set(expected) - seen_programs):
        faults.append(f"{program}: no test of it is known to ctest")

    for label, names in sorted(by_label.items()):
        out = subprocess.run(["ctest", "--test-dir", build, "-N", "-L", f"^{re.escape(label)}$"],
                             check=True, capture_output=True, text=True).stdout
        selected = set(re.findall(r"Test\s+#\d+: (\S+)", out))
        if selected != names:
            faults.append(f"ctest -L {label} selects {len(selected)} tests, "
                          f"{len(names)} carry the label")

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(listing['tests'])} tests; labels: " +
          ", ".join(f"{label} {len(names)}" for label, names in sorted(by_label.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
