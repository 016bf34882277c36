"""CPython's own asyncio TLS tests pass with velk.SSLContext in place of
ssl.SSLContext wherever they pass with the standard library."""
import json
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "stdlib_asyncio_ssl.py"


@pytest.mark.timeout(1900)
def test_no_failure_with_velk_that_the_stdlib_passes():
    out = subprocess.run([sys.executable, str(SCRIPT), "--json"], capture_output=True, text=True, timeout=1850)
    if out.returncode == 2:
        pytest.skip("this interpreter has no test.test_asyncio TLS tests")
    report = json.loads(out.stdout)
    assert report["velk_only_failures"] == [], out.stderr[-6000:]
    assert report["stdlib"]["passed"] > 0 and report["velk"]["passed"] >= report["stdlib"]["passed"]
