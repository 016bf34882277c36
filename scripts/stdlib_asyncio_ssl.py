"""Runs the interpreter's own asyncio TLS tests (``test.test_asyncio.test_ssl``
and ``test.test_asyncio.test_sslproto`` from its Lib/test) once with the
standard library's contexts and once with ``velk.SSLContext`` substituted
(``ssl.SSLContext`` and so ``ssl.create_default_context`` make velk
contexts, loading the same certificates through the same calls), each run in
a child interpreter, and prints per run passed/failed/skipped and the tests
that fail only with velk. Exit status 0 when there are none, 1 otherwise, 2
when the interpreter has no such tests.

    python scripts/stdlib_asyncio_ssl.py [--json] [--timeout SECONDS]
"""
import argparse
import json
import subprocess
import sys
import unittest

MODULES = ["test.test_asyncio.test_ssl", "test.test_asyncio.test_sslproto"]


class Recording(unittest.TextTestResult):
    """Keeps each test's outcome by its id."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.outcomes = {}

    def addSuccess(self, test):
        super().addSuccess(test)
        self.outcomes[test.id()] = "passed"

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.outcomes[test.id()] = "failed"

    def addError(self, test, err):
        super().addError(test, err)
        self.outcomes[test.id()] = "failed"

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.outcomes[test.id()] = "skipped"

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.outcomes[test.id()] = "passed"

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.outcomes[test.id()] = "failed"


def substitute_velk():
    import ssl

    import velk

    ssl.SSLContext = velk.SSLContext  # create_default_context looks the name up at call time


def run_child(use_velk, out_path):
    """In the child: runs the modules and writes {test id: outcome}."""
    if use_velk:
        substitute_velk()
    suite = unittest.defaultTestLoader.loadTestsFromNames(MODULES)
    runner = unittest.TextTestRunner(stream=sys.stderr, verbosity=1, resultclass=Recording)
    result = runner.run(suite)
    with open(out_path, "w") as f:
        json.dump(result.outcomes, f)


def available():
    try:
        for name in MODULES:
            __import__(name)
    except ImportError:
        return False
    return True


def run(use_velk, timeout):
    import tempfile
    with tempfile.NamedTemporaryFile("r", suffix=".json") as out:
        cmd = [sys.executable, __file__, "--child", out.name] + (["--velk"] if use_velk else [])
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        try:
            outcomes = json.load(open(out.name))
        except ValueError:
            raise SystemExit(f"the {'velk' if use_velk else 'stdlib'} run ended without results "
                             f"(exit {proc.returncode}):\n{proc.stderr[-4000:]}")
    return outcomes, proc.stderr


def summary(outcomes):
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for outcome in outcomes.values():
        counts[outcome] += 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", action="store_true", help="print the report as JSON")
    parser.add_argument("--timeout", type=float, default=900, help="seconds per run")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--velk", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args.velk, args.child)
        return 0
    if not available():
        print("this interpreter has no test.test_asyncio TLS tests", file=sys.stderr)
        return 2
    stdlib, _ = run(False, args.timeout)
    with_velk, velk_log = run(True, args.timeout)
    velk_only = sorted(t for t, o in stdlib.items() if o == "passed" and with_velk.get(t) != "passed")
    report = {"stdlib": summary(stdlib), "velk": summary(with_velk), "velk_only_failures": velk_only}
    if args.json:
        print(json.dumps(report, indent=1))
    else:
        for name in ("stdlib", "velk"):
            counts = report[name]
            print(f"{name}: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
        print("velk-only failures:", ", ".join(velk_only) if velk_only else "none")
        if velk_only:
            print(velk_log[-20000:], file=sys.stderr)
    return 1 if velk_only else 0


if __name__ == "__main__":
    sys.exit(main())
