"""The one _velk.abi3.so loads and works in every CPython 3.8+ found here."""
import glob
import os
import pathlib
import shutil
import subprocess

import pytest

import _velk

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
CHECK = r"""
import sys, _velk
fp = _velk.Fingerprint.from_capture(open(sys.argv[1], "rb").read())
ctx = _velk.Context()
incoming, outgoing = _velk.MemoryBio(), _velk.MemoryBio()
conn = ctx.wrap_bio(incoming, outgoing, "example.test")
try:
    conn.do_handshake()
except _velk.CoreError as e:
    assert e.args[0] == "WantRead"
assert outgoing.pending > 0
print(fp.ja4_string())
"""


def interpreters():
    found = {}
    candidates = [shutil.which(f"python3.{minor}") for minor in range(8, 15)]
    candidates += glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))
    for path in filter(None, candidates):
        out = subprocess.run([path, "-c", "import sys; print(sys.version_info[1])"], capture_output=True, text=True)
        if out.returncode == 0 and int(out.stdout) >= 8:
            found.setdefault(int(out.stdout), path)
    return sorted(found.items())


def test_loads_in_other_interpreters(tmp_path):
    found = interpreters()
    if len(found) < 2:
        pytest.skip("no other CPython versions installed")
    shutil.copy(_velk.__file__, tmp_path / "_velk.abi3.so")
    capture = ROOT / "tests" / "fixtures" / "clienthello-chromium.bin"
    expected = _velk.Fingerprint.from_capture(capture.read_bytes()).ja4_string()
    for minor, python in found:
        out = subprocess.run([python, "-c", CHECK, str(capture)], capture_output=True, text=True,
                             env={**os.environ, "PYTHONPATH": str(tmp_path)})
        assert out.returncode == 0, (minor, out.stderr)
        assert out.stdout.strip() == expected, minor
