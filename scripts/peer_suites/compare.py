"""Reads the JUnit XML reports of one suite run with the stdlib and with
velk contexts on each side, prints passed/failed/skipped per run and the
tests that fail with velk only, marking those on the allow-list.

    compare.py ALLOW_LIST SUITE STDLIB_XML [SIDE=VELK_XML ...]

Exit status 1 when a velk-only failure is not on the allow-list."""
import fnmatch
import sys
import xml.etree.ElementTree as ET
from typing import Dict, List, Tuple

Outcomes = Dict[str, str]  # test id -> passed | failed | skipped


def outcomes(path: str) -> Outcomes:
    result: Outcomes = {}
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return result
    for case in root.iter("testcase"):
        name = f"{case.get('classname', '')}::{case.get('name', '')}"
        if case.find("failure") is not None or case.find("error") is not None:
            state = "failed"
        elif case.find("skipped") is not None:
            state = "skipped"
        else:
            state = "passed"
        # A test that passed and then failed in teardown counts as failed.
        if result.get(name) != "failed":
            result[name] = state
    return result


def allow_list(path: str, suite: str) -> List[Tuple[str, str, str]]:
    """(side, test-id pattern, reason) entries of one suite; a line is
    'suite side pattern  reason...', side is client, server or *."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split(None, 3)
            if len(fields) == 4 and fields[0] == suite:
                entries.append((fields[1], fields[2], fields[3]))
    return entries


def counts(result: Outcomes) -> str:
    values = list(result.values())
    return f"passed {values.count('passed')}, failed {values.count('failed')}, skipped {values.count('skipped')}"


def main(argv: List[str]) -> int:
    allow_path, suite, stdlib_xml = argv[:3]
    entries = allow_list(allow_path, suite)
    stdlib = outcomes(stdlib_xml)
    print(f"{suite}: stdlib: {counts(stdlib)}")
    unexplained = 0
    for arg in argv[3:]:
        side, xml_path = arg.split("=", 1)
        ours = outcomes(xml_path)
        print(f"{suite}: velk {side}: {counts(ours)}")
        if stdlib and not ours:
            unexplained += 1
            print(f"  velk {side}: no report: the run was stopped (time limit) or crashed; see its log")
        for name in sorted(ours):
            if ours[name] != "failed" or stdlib.get(name) == "failed":
                continue
            reason = next((r for s, pattern, r in entries
                           if s in ("*", side) and fnmatch.fnmatchcase(name, pattern)), None)
            if reason is None:
                unexplained += 1
                print(f"  velk-only failure ({side}): {name}")
            else:
                print(f"  allowed ({side}): {name}: {reason}")
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
