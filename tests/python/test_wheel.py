"""The repaired wheel (scripts/wheel.sh) installs into a fresh virtualenv of
another CPython and shapes a handshake with a preset there."""
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

from test_other_pythons import others

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
HANDSHAKE = r"""
import ssl, sys, velk
from velk import presets
client = velk.SSLContext(fingerprint="chromium")
client.check_hostname = False
client.verify_mode = ssl.CERT_NONE
server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server.load_cert_chain(sys.argv[1])
server.set_alpn_protocols(["h2", "http/1.1"])
from tls_helpers import ssl_objects_handshake
_, s = ssl_objects_handshake(client, server, "example.test")
print(velk.client_fingerprint(s).ja4_string(), presets.info("chromium")["velk_ja4"])
"""


@pytest.mark.timeout(900)
def test_wheel_installs_and_works_in_another_python(tmp_path, files):
    found = others()
    if not found:
        pytest.skip("no other CPython versions installed")
    out = subprocess.run(["bash", str(ROOT / "scripts" / "wheel.sh")], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-3000:]
    wheel = ROOT / out.stdout.split()[-1]
    assert "manylinux" in wheel.name and "-cp38-abi3-" in wheel.name
    contents = zipfile.ZipFile(wheel).namelist()
    assert {"_velk.abi3.so", "_velk.pyi", "_velk-stubs/__init__.pyi", "velk/py.typed",
            "velk/_h2.abi3.so"} <= set(contents)
    # nghttp2 is inside velk._h2: auditwheel grafted no library beside it.
    assert not [name for name in contents if "nghttp2" in name]
    assert any(name.startswith("velk/presets/chromium-") and name.endswith(".json") for name in contents)
    minor, python = found[0]
    env = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", str(env)], check=True)
    install = subprocess.run([str(env / "bin" / "pip"), "install", "-q", "--no-deps", str(wheel)],
                             capture_output=True, text=True)
    assert install.returncode == 0, install.stderr[-2000:]
    run = subprocess.run([str(env / "bin" / "python"), "-c", HANDSHAKE, str(files / "chain.pem")],
                         capture_output=True, text=True, cwd=tmp_path,
                         env={**os.environ, "PYTHONPATH": str(ROOT / "tests" / "python")})
    assert run.returncode == 0, (minor, run.stderr[-2000:])
    seen, recorded = run.stdout.split()
    assert seen == recorded
    h2 = subprocess.run([str(env / "bin" / "python"), "-c",
                         "from velk import _h2; print(_h2.Session([(4, 6291456)], 15663105).data_to_send().hex())"],
                        capture_output=True, text=True, cwd=tmp_path)
    assert h2.returncode == 0, (minor, h2.stderr[-2000:])
    assert h2.stdout.strip().endswith("000006040000000000" "000400600000" "000004080000000000" "00ef0001")
