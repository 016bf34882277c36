"""What the capture scripts share to watch the browsers installed here
(Debian's chromium and firefox-esr, headless) talk to servers of their own
on 127.0.0.1, and to write what they saw into the velk presets: the
browsers' command lines and fresh profiles, a run of a browser until the
capture is complete, a working directory with the test PKI, a request
head's lines, and the preset files with the provenance of each entry.

Imported by scripts/make_*_profiles.py and scripts/capture_client_hellos.py
(run from scripts/, which puts this folder first on the import path).
"""
import asyncio
import contextlib
import datetime
import json
import pathlib
import platform
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
PRESETS = ROOT / "python" / "velk" / "presets"
# The name the browsers ask for; each run maps it to 127.0.0.1.
HOST = "example.test"

# A headless chromium that starts no first-run work and needs no sandbox
# or GPU (as root in a container).
CHROMIUM_HEADLESS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"]
# Preferences that keep a fresh firefox profile from fetching anything of
# its own at start.
FIREFOX_QUIET = {
    "browser.shell.checkDefaultBrowser": False, "app.update.enabled": False,
    "network.captive-portal-service.enabled": False, "network.connectivity-service.enabled": False,
}
# Preferences that make HOST resolve to this machine.
FIREFOX_LOCAL_HOST = {"network.dns.localDomains": HOST, "network.dns.disableIPv6": True}


def quiet(cmd):
    """|cmd| started with nothing on its standard streams."""
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def chromium(profile, url, *flags, executable="chromium"):
    """The command line of a headless chromium with its profile in
    |profile| loading |url|, with |flags| besides."""
    return [executable, *CHROMIUM_HEADLESS, *flags, f"--user-data-dir={profile}", url]


def firefox(directory, url, prefs):
    """The command line of a headless firefox-esr loading |url| in a fresh
    profile under |directory| (no cookies yet) with the preferences
    |prefs| and the test CA of |directory| (ca.pem) trusted, added by
    certutil (libnss3-tools)."""
    profile_dir = pathlib.Path(tempfile.mkdtemp(dir=directory))
    (profile_dir / "user.js").write_text("".join(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n"
                                                 for k, v in {**prefs, **FIREFOX_QUIET}.items()))
    db = f"sql:{profile_dir}"
    subprocess.run(["certutil", "-N", "-d", db, "--empty-password"], check=True, capture_output=True)
    subprocess.run(["certutil", "-A", "-n", "velk test CA", "-t", "C,,", "-i", str(directory / "ca.pem"),
                    "-d", db], check=True, capture_output=True)
    return ["firefox-esr", "--headless", "--no-remote", "--profile", str(profile_dir), url]


def page_browsers(host_rule):
    """The rows (name, executable, command_for(port, directory)) of the
    browsers loading https://HOST:port/ from a server of ours with the
    test CA of |directory|: chromium ignores certificate errors and maps
    HOST by its --host-resolver-rules=|host_rule|(port), firefox-esr
    trusts the CA and resolves HOST to 127.0.0.1 on any port."""
    return [
        ("chromium", "chromium", lambda port, directory: chromium(
            directory / "chromium", f"https://{HOST}:{port}/", "--ignore-certificate-errors",
            f"--host-resolver-rules={host_rule(port)}")),
        ("firefox", "firefox-esr", lambda port, directory: firefox(
            directory, f"https://{HOST}:{port}/", FIREFOX_LOCAL_HOST)),
    ]


async def browse_until(command, done):
    """Runs the browser of |command| until done() or 30 s, and half a
    second more for what is under way; the browser is killed after."""
    browser = quiet(command)
    try:
        for _ in range(300):
            if done():
                break
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.5)
    finally:
        browser.kill()
        browser.wait()


@contextlib.contextmanager
def pki_directory(prefix):
    """A working directory, removed after, holding the test PKI's server
    chain (chain.pem, for the names HOST and localhost) and its CA (ca.pem)."""
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import pki as p
    directory = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    try:
        pki = p.Pki()
        (directory / "chain.pem").write_bytes(pki.chain())
        (directory / "ca.pem").write_bytes(p.pem(pki.ca))
        yield directory
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def installed(browsers):
    """The rows (name, executable, ...) of |browsers| whose executable is
    installed; the others are said to be skipped."""
    for row in browsers:
        name, executable = row[:2]
        if shutil.which(executable):
            yield row
        else:
            print(f"{name}: not installed, skipped", file=sys.stderr)


def request_head(head):
    """The request line of an HTTP/1.1 head and its header lines as
    [name, value] in order, names in the sender's case."""
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], [[name, value.strip()] for name, value in (line.split(":", 1) for line in lines[1:] if line)]


def h2_server(settings=None):
    """A server's HTTP/2 connection (the h2 package) that keeps the
    client's header names and values as sent, with |settings| in its
    SETTINGS if given, its preface already queued."""
    import h2.config
    import h2.connection
    import h2.settings
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="latin-1",
                                                               normalize_inbound_headers=False))
    if settings:
        conn.local_settings = h2.settings.Settings(client=False, initial_values=settings)
    conn.initiate_connection()
    return conn


def without_headless(headers):
    return [[name, value.replace("HeadlessChrome", "Chrome") if name.lower() == "user-agent" else value]
            for name, value in headers]


def provenance(executable):
    """Which browser, on which system, on which day (as the TLS presets say)."""
    from make_presets import debian_release  # which imports this module, through capture_client_hellos
    version = subprocess.run([executable, "--version"], capture_output=True, text=True).stdout.strip()
    return {"client": version, "platform": f"{platform.system()} {platform.machine()}, {debian_release()}",
            "date": datetime.date.today().isoformat()}


def update_preset(name, key, executable, entry):
    """Writes |entry|, with its provenance from |executable|, as |key| of
    the velk preset of the browser |name|; returns what was written."""
    import velk
    preset = PRESETS / f"{velk.presets.info(name)['name']}.json"
    data = json.loads(preset.read_text())
    data[key] = {**provenance(executable), **entry}
    preset.write_text(json.dumps(data, indent=1) + "\n")
    return data[key]
