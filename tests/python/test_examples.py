"""The README's main job runs end to end."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl CLI not installed")
def test_fingerprint_server_demo():
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "fingerprint_server.py")], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    rows = [line for line in lines if line.endswith("[ok]")]
    assert len(rows) == 3
    assert rows[0].startswith("velk (chromium-shaped)") and "t13d" in rows[0]
    assert "cipher hash matches" in out.stdout
    import velk
    listed = [line.strip() for line in out.stdout.split("the only differences:")[1].splitlines() if line.strip()]
    assert listed == velk.presets.info("chromium")["differences"]


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl CLI not installed")
def test_asyncio_fingerprint_server_demo():
    import velk
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "asyncio_fingerprint_server.py")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    rows = {line[:34].strip(): line.split()[-1] for line in out.stdout.splitlines() if line.startswith(("httpx", "chromium"))}
    chromium = velk.presets.info("chromium")["capture"]["ja4"]
    assert rows["chromium capture"] == chromium
    shaped, plain = rows["httpx + velk (chromium-shaped)"], rows["httpx + Python ssl"]
    assert shaped[:4] == "t13d" and shaped[8:10] == "h2" and shaped.split("_")[1] == chromium.split("_")[1]
    assert plain.split("_")[1] != chromium.split("_")[1]


def test_analyze_captures():
    captures = sorted(str(p) for p in (ROOT / "tests" / "fixtures").glob("clienthello-*.bin"))
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "analyze_captures.py"), *captures],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("  JA4  t13d") == len(captures)


def test_the_main_jobs_requirements_are_pinned_as_the_tests():
    """scripts/run.sh installs requirements-run.txt, scripts/test.sh
    requirements-dev.txt: the same pins, the first a subset."""
    def pins(name):
        lines = (ROOT / name).read_text().splitlines()
        return {line.split("==")[0].lower(): line for line in lines if "==" in line and not line.startswith("#")}

    run, dev = pins("requirements-run.txt"), pins("requirements-dev.txt")
    assert run and all(dev.get(name) == line for name, line in run.items()), set(run.items()) - set(dev.items())
