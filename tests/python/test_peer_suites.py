"""Other projects' own TLS tests run with velk contexts in place of the
stdlib's (scripts/peer_suites.sh --quick: trio's and anyio's TLS tests,
client side then server side): no test may fail with velk where it passes
with the stdlib, outside scripts/peer_suites/allow.txt. Skipped when the
suites' sdists or test dependencies cannot be fetched."""
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.timeout(2100)
def test_peer_suites_fail_nothing_the_stdlib_passes():
    if os.environ.get("VELK_SKIP_PEER_SUITES") == "1":
        pytest.skip("VELK_SKIP_PEER_SUITES=1")
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        # The suites use the plain build from .venv; run once, by the test job.
        pytest.skip("not under scripts/sanitize.sh python")
    env = dict(os.environ, VELK_PEER_NO_BUILD="1", VELK_PEER_TEST_TIMEOUT="15", VELK_PEER_SUITE_TIMEOUT="300")
    run = subprocess.run(["bash", str(ROOT / "scripts" / "peer_suites.sh"), "--quick"], cwd=ROOT, env=env,
                         capture_output=True, text=True, timeout=2000)
    if run.returncode == 75:
        pytest.skip("the peer suites cannot be fetched: " + run.stderr[-400:])
    report = run.stdout
    assert run.returncode == 0, report + run.stderr[-3000:]
    for suite in ("trio", "anyio"):
        for run_name in ("stdlib", "velk client", "velk server"):
            found = re.search(rf"^{suite}: {run_name}: passed (\d+), failed (\d+), skipped (\d+)$", report, re.M)
            assert found, (suite, run_name, report)
            assert int(found.group(1)) > 0, (suite, run_name, report)  # the suite really ran
        for side in ("client", "server"):
            made = re.search(rf"^{suite}: velk {side}: velk contexts made: (\d+)$", report, re.M)
            assert made and int(made.group(1)) > 0, (suite, side, report)  # velk did the TLS
    assert "velk-only failure" not in report
