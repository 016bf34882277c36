"""velk._h2, the HTTP/2 client session over nghttp2: a module of its own
that exports nothing but its init, and frames shaped exactly as the Python
session shapes them."""
import os
import shutil
import subprocess

import pytest

from velk import _h2


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils not installed")
def test_h2_module_is_abi3_and_exports_only_its_init():
    path = _h2.__file__
    assert os.path.basename(path) == "_h2.abi3.so"
    defined = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in defined.stdout.splitlines() if line.strip()] == ["PyInit__h2"]
    undefined = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True, text=True, check=True)
    # nghttp2 is inside, hidden: nothing of a system libnghttp2 can bind.
    assert [s for s in undefined.stdout.split() if "nghttp2" in s] == []
    needed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    assert "libnghttp2" not in needed
