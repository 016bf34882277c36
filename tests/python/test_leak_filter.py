"""The filter that decides whether a sanitizer or memcheck report is ours:
the sanitizer scripts pass or fail on its word."""
import pathlib
import subprocess
import sys

import pytest

FILTER = pathlib.Path(__file__).resolve().parent.parent / "sanitizer" / "leaks_of_ours.py"

ASAN = """
=================================================================
==28411==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 32 byte(s) in 1 object(s) allocated from:
    #0 0x7fbf in __interceptor_malloc (libclang_rt.asan-x86_64.so+0xd3bde)
    #1 0x7fbf in lib_build_cpython_func _cffi_backend.c

Indirect leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x7fbf in operator new(unsigned long) (libclang_rt.asan-x86_64.so+0xd3bde)
    #1 0x7fbf in velk::Connection::read_to(std::span<unsigned char>) connection.cc:150
{}
SUMMARY: AddressSanitizer: 96 byte(s) leaked in 2 allocation(s).
"""

MEMCHECK = """==17281== Memcheck, a memory error detector
==17281==
==17281== Conditional jump or move depends on uninitialised value(s)
==17281==    at 0x49E04DA: maybe_small_long (longobject.c:71)
==17281==
==17281== 48 bytes in 1 blocks are definitely lost in loss record 6 of 10
==17281==    at 0x48407B4: malloc (vg_replace_malloc.c:381)
==17281==    by 0x5A1B2C3: ??? (in /venv/site-packages/_velk.abi3.so)
==17281==
==17281== 100 bytes in 1 blocks are possibly lost in loss record 7 of 10
==17281==    at 0x48407B4: malloc (vg_replace_malloc.c:381)
==17281==    by 0x5A1B2C3: ??? (in /venv/site-packages/_velk.abi3.so)
==17281==
"""


@pytest.mark.parametrize("log,reports,ours", [
    (ASAN, 2, 1),
    (ASAN.replace("velk::Connection::read_to", "PyObject_Malloc"), 2, 0),
    (MEMCHECK, 2, 1),  # the possibly-lost block does not count
    (MEMCHECK.replace("_velk.abi3.so", "libpython3.11.so"), 2, 0),
], ids=["asan-ours", "asan-interpreter", "memcheck-ours", "memcheck-interpreter"])
def test_reports_are_sorted_into_ours_and_not_ours(tmp_path, log, reports, ours):
    (tmp_path / "report").write_text(log)
    out = subprocess.run([sys.executable, str(FILTER), str(tmp_path / "report")], capture_output=True, text=True)
    assert out.stdout.splitlines()[-1] == f"reports: {reports}, {ours} from our code"
    assert out.returncode == (1 if ours else 0)
