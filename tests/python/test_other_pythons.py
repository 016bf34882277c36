"""The velk package on every other CPython 3.8+ found here: the context
tests (the stdlib's SSLObject and SSLSocket with velk inside, whose hooks
differ between versions), the consumer rows whose libraries are in that
virtualenv (asyncio, httpx, http.client; the others skip) and the velk.http
tests against the h2 server (those with hypercorn skip) and of its TLS
streams (socket.timeout is its own class before 3.10), one virtualenv
per version (build/other-pythons/), with this build's _velk.abi3.so and
velk package."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import _velk
import velk
from test_abi3 import interpreters

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
REQUIREMENTS = pathlib.Path(__file__).resolve().parent / "requirements-other-pythons.txt"


def others():
    return [(minor, path) for minor, path in interpreters() if minor != sys.version_info[1]]


def virtualenv(minor, python):
    env = ROOT / "build" / "other-pythons" / f"3.{minor}"
    stamp = env / "requirements.txt"
    if not (stamp.exists() and stamp.read_bytes() == REQUIREMENTS.read_bytes()):
        shutil.rmtree(env, ignore_errors=True)
        subprocess.run([python, "-m", "venv", str(env)], check=True)
        out = subprocess.run([str(env / "bin" / "pip"), "install", "-q", "-r", str(REQUIREMENTS)],
                             capture_output=True, text=True)
        assert out.returncode == 0, (minor, out.stderr[-2000:])
        shutil.copy(REQUIREMENTS, stamp)
    return env / "bin" / "python"


@pytest.mark.timeout(900)
@pytest.mark.parametrize("minor,python", others() or [pytest.param(0, None, marks=pytest.mark.skip(
    reason="no other CPython versions installed"))])
def test_context_tests_and_asyncio_and_httpx_rows(tmp_path, minor, python):
    shutil.copy(_velk.__file__, tmp_path / "_velk.abi3.so")
    shutil.copytree(pathlib.Path(velk.__file__).parent, tmp_path / "velk")
    out = subprocess.run(
        [str(virtualenv(minor, python)), "-m", "pytest", "-q", "-p", "no:cacheprovider",
         str(ROOT / "tests" / "python" / "test_velk_context.py"),
         str(ROOT / "tests" / "python" / "test_velk_consumers.py") + "::test_consumer_request_shows_velks_client_hello",
         str(ROOT / "tests" / "python" / "test_velk_consumers.py") + "::test_verification_failures",
         str(ROOT / "tests" / "python" / "test_velk_http.py"),
         str(ROOT / "tests" / "python" / "test_velk_http_tls_socket.py")],
        capture_output=True, text=True, cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": f"{tmp_path}{os.pathsep}{ROOT / 'tests' / 'python'}"})
    assert out.returncode == 0, (minor, out.stdout[-3000:], out.stderr[-2000:])
    assert " passed" in out.stdout, out.stdout[-500:]
