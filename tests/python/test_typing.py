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
