"""Every Python block of the README runs as written. A block that uses
names an earlier block defines runs after that block (and what it needs in
turn). The host names the blocks reach (example.com, example.org) resolve to
a `velk serve` on 127.0.0.1 with a certificate for them from the test CA,
which the child trusts as its default CA file."""
import ast
import builtins
import os
import pathlib
import re
import subprocess
import sys

import pytest

import pki as pki_module
from test_serve import Served

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
HOSTS = ("example.com", "example.org")
# Resolves the README's hosts to the local server, whatever port is asked.
PRELUDE = """
import socket
_real_getaddrinfo = socket.getaddrinfo
def _local(host, port, *args, **kwargs):
    if host in {hosts!r}:
        return _real_getaddrinfo("127.0.0.1", {port}, *args, **kwargs)
    return _real_getaddrinfo(host, port, *args, **kwargs)
socket.getaddrinfo = _local
"""


# A block that needs what no test here can stand up (a Spark cluster, say)
# says so on the line before it: <!-- needs: a Spark session -->
NEEDS = re.compile(r"<!-- needs: (.+?) -->\n```python\n")


def blocks():
    """(line, source) of every self-contained ```python block of the README."""
    text = (ROOT / "README.md").read_text()
    return [(text[:m.start()].count("\n") + 2, m.group(1)) for m in re.finditer(r"```python\n(.*?)```", text, re.S)
            if not re.search(r"<!-- needs: .+? -->\n$", text[:m.start()])]


def test_blocks_that_need_more_say_what():
    text = (ROOT / "README.md").read_text()
    needing = NEEDS.findall(text)
    total = len(re.findall(r"```python\n", text))
    assert len(blocks()) + len(needing) == total
    assert all(reason.strip() for reason in needing)


def defined_and_used(source):
    tree = ast.parse(source)
    defined, used = set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            (defined if isinstance(node.ctx, ast.Store) else used).add(node.id)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            defined.add(node.name)
            defined.update(a.arg for a in ast.walk(node.args) if isinstance(a, ast.arg))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            defined.update((a.asname or a.name).split(".")[0] for a in node.names)
        elif isinstance(node, ast.ExceptHandler) and node.name:
            defined.add(node.name)
    return defined, used - defined - set(dir(builtins))


def programs():
    """Each block with the earlier blocks it needs, in README order."""
    found, out = [], []
    for line, source in blocks():
        defined, free = defined_and_used(source)
        needs = []
        for name in sorted(free):
            donor = next((i for i in reversed(range(len(found))) if name in found[i][1]), None)
            assert donor is not None, f"README line {line}: {name!r} is defined by no earlier block"
            needs.extend(found[donor][2] + [donor])
        order = sorted(set(needs))
        found.append((line, defined, order))
        out.append((line, "\n".join([blocks()[i][1] for i in order] + [source])))
    return out


@pytest.fixture(scope="module")
def site(tmp_path_factory, pki):
    """velk serve for the README's hosts, and the CA file that trusts it."""
    from cryptography import x509
    directory = tmp_path_factory.mktemp("readme")
    key = pki_module._key()
    leaf = pki_module._cert(pki_module._name((pki_module.NameOID.COMMON_NAME, HOSTS[0]),), key, pki.ca.subject,
                            pki.ca_key, sans=[x509.DNSName(h) for h in HOSTS])
    (directory / "site.pem").write_bytes(pki_module.pem(leaf) + pki_module.key_pem(key))
    (directory / "ca.pem").write_bytes(pki_module.pem(pki.ca))
    server = Served(directory, "--cert", str(directory / "site.pem"))
    yield server.port, directory / "ca.pem"
    err = server.stop()
    assert "Traceback" not in err, err


def test_the_readme_has_the_blocks_it_should():
    sources = [source for _, source in blocks()]
    assert len(sources) >= 8
    assert any("velk.ja4(raw)" in s and "client_hello" in s for s in sources)  # the server example


@pytest.mark.timeout(120)
@pytest.mark.parametrize("line,program", programs(), ids=[f"line{line}" for line, _ in programs()])
def test_readme_block_runs(site, tmp_path, line, program):
    port, ca = site
    prelude = PRELUDE.format(hosts=HOSTS, port=port)
    env = {**os.environ, "SSL_CERT_FILE": str(ca)}
    out = subprocess.run([sys.executable, "-c", prelude + program], capture_output=True, text=True, timeout=100,
                         cwd=tmp_path, env=env)
    assert out.returncode == 0, f"README line {line}:\n{out.stderr[-3000:]}"
    assert "Traceback" not in out.stderr
