"""The type stubs of _velk name everything the extension has, and the velk
package type-checks strictly against them."""
import ast
import os
import pathlib
import subprocess
import sys

import pytest

import _velk

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
STUB = ROOT / "binding" / "_velk.pyi"


def declared(body):
    return {n.name if isinstance(n, ast.FunctionDef) else n.target.id
            for n in body if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}


def stub_names():
    """Names the stub declares: per class, and "" for the module's own."""
    tree = ast.parse(STUB.read_text())
    names = {node.name: declared(node.body) for node in tree.body if isinstance(node, ast.ClassDef)}
    names[""] = declared(tree.body)
    return names


def test_stub_covers_the_extension():
    stubs = stub_names()
    module = {n for n in dir(_velk) if not n.startswith("_") and not isinstance(getattr(_velk, n), type)}
    assert module <= stubs[""]
    for name in dir(_velk):
        cls = getattr(_velk, name)
        if name.startswith("_") or not isinstance(cls, type):
            continue
        public = {n for n in vars(cls) if not n.startswith("_") or n == "__reduce__"}
        assert public <= stubs[name], (name, public - stubs[name])


@pytest.mark.timeout(300)
def test_velk_package_type_checks_strictly():
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(ROOT / "python" / "velk")],
                         capture_output=True, text=True, env={**os.environ, "MYPYPATH": str(ROOT / "binding")})
    assert out.returncode == 0, out.stdout + out.stderr


# A program using the installed package, with deliberate misuse marked by
# the error code mypy must report on that line.
MISUSE = '''\
import ssl
import _velk
import velk

good = velk.SSLContext(fingerprint=velk.presets.get("firefox"))
good.fingerprint = "chromium"
seen: str = velk.ja4(b"") + velk.Fingerprint(cipher_suites=(0x1301,), alpn=["h2"]).ja4_string()
server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
record = velk.client_fingerprint(server.wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO(), server_side=True))

velk.Fingerprint(cipher_suites="oops")  # E: arg-type
velk.Fingerprint(no_such_arg=1)  # E: call-arg
velk.Fingerprint(alpn="h2")  # E: arg-type
velk.Fingerprint().no_such_method()  # E: attr-defined
velk.SSLContext(fingerprint=42)  # E: arg-type
good.fingerprint = 3.5  # E: assignment
count: int = velk.Fingerprint().ja4_string()  # E: assignment
velk.ja4("text")  # E: arg-type
_velk.Context().wrap_bio(1, 2)  # E: arg-type
record.ja4_string()  # E: union-attr
'''


@pytest.mark.timeout(300)
def test_mypy_finds_the_stubs_of_the_installed_package_and_flags_misuse(tmp_path):
    """Against the installed wheel (no MYPYPATH, outside the source tree):
    _velk resolves through the stubs shipped with it, so every misuse is an
    error and the correct lines are not."""
    import velk
    assert os.path.exists(os.path.join(os.path.dirname(os.path.dirname(velk.__file__)), "_velk-stubs",
                                       "__init__.pyi"))
    script = tmp_path / "client.py"
    script.write_text(MISUSE)
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--show-error-codes",
                          str(script)], capture_output=True, text=True, cwd=tmp_path, env=env)
    found = set()
    for line in out.stdout.splitlines():
        parts = line.split(":", 3)
        if len(parts) == 4 and parts[2].strip() == "error":
            found.add((int(parts[1]), parts[3].rsplit("[", 1)[1].rstrip("]")))
    expected = {(number, text.split("# E: ")[1]) for number, text in enumerate(MISUSE.splitlines(), 1)
                if "# E: " in text}
    assert found == expected, out.stdout


def test_every_public_name_of_velk_is_documented():
    """velk's own names carry docstrings; the classes it takes from _velk
    (whose docstrings are their text signatures) are documented in the stubs."""
    import inspect
    import ssl

    import velk
    stubbed = {node.name: ast.get_docstring(node) for node in ast.parse(STUB.read_text()).body
               if isinstance(node, ast.ClassDef)}
    for name in velk.__all__:
        obj = getattr(velk, name)
        if isinstance(obj, str):
            continue  # a constant: described in the module's docstring
        if getattr(obj, "__module__", "") == "_velk":
            assert stubbed.get(name), name
            members = [n for n in vars(obj) if not n.startswith("_")]
            stub_class = next(node for node in ast.parse(STUB.read_text()).body
                              if isinstance(node, ast.ClassDef) and node.name == name)
            documented = {n.name for n in stub_class.body if isinstance(n, ast.FunctionDef) and ast.get_docstring(n)}
            if name == "Fingerprint":
                assert set(members) <= documented, set(members) - documented
            continue
        assert inspect.getdoc(obj), name
        if inspect.ismodule(obj):
            continue
        for member in vars(obj) if inspect.isclass(obj) else ():
            # velk's own members; those of ssl.SSLContext's surface are the stdlib's
            newer_stdlib = ("set_psk_client_callback", "set_psk_server_callback")  # ssl's in 3.13
            if not member.startswith("_") and not hasattr(ssl.SSLContext, member) and member not in newer_stdlib:
                assert inspect.getdoc(getattr(obj, member)), f"{name}.{member}"
    assert "JA4_VERSION" in velk.__doc__
