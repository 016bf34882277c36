#!/usr/bin/env python3
"""Captures the ClientHello of each real client installed here and writes
one velk preset per client and version into python/velk/presets/.

Clients (each skipped when not installed; on Debian 12:
`apt-get install chromium firefox-esr gnutls-bin nodejs curl openssl`):
chromium, firefox-esr, curl, openssl s_client, Python's ssl, node and
gnutls-cli. A preset holds the captured record and its provenance: client,
version, platform, capture date, the capture's JA3 and JA4, what velk
leaves out when it shapes the record, and the JA4 that a velk server
observes from a velk client using the preset.

usage: make_presets.py [CLIENT...]   (default: every client; with the velk
       package and _velk importable), e.g. make_presets.py chromium firefox
"""
import datetime
import json
import platform
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import velk  # noqa: E402
from pki import Pki  # noqa: E402
from capture_client_hellos import capture_record, python_client, quiet  # noqa: E402
from tls_helpers import ssl_objects_handshake  # noqa: E402
from velk._exact import apply_exact, exact_from_capture  # noqa: E402
from velk._records import fingerprint_to_json_dict  # noqa: E402

PRESETS = ROOT / "python" / "velk" / "presets"
HOST = "example.test"
# The browsers are sent in their exact form; chromium is BoringSSL and
# permutes its extensions as velk's BoringSSL does, firefox keeps one order
# and picks its GREASE ECH AEAD at random (AES-128-GCM or ChaCha20-Poly1305,
# seen over several captures).
EXACT = {"chromium": {"permute_extensions": True}, "firefox": {"permute_extensions": False, "ech_aead_random": True}}


def output(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""


def chromium(port):
    profile = tempfile.mkdtemp(prefix="velk-chromium-")
    return quiet(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  f"--user-data-dir={profile}", f"--host-resolver-rules=MAP {HOST}:{port} 127.0.0.1:{port}",
                  f"https://{HOST}:{port}/"])


def firefox(port):
    profile = pathlib.Path(tempfile.mkdtemp(prefix="velk-firefox-"))
    # HOST resolves to this machine; nothing else is fetched at start.
    (profile / "user.js").write_text(
        f'user_pref("network.dns.localDomains", "{HOST}");\n'
        'user_pref("network.dns.disableIPv6", true);\n'
        'user_pref("browser.shell.checkDefaultBrowser", false);\n'
        'user_pref("app.update.enabled", false);\n'
        'user_pref("network.captive-portal-service.enabled", false);\n'
        'user_pref("network.connectivity-service.enabled", false);\n'
        'user_pref("datareporting.policy.dataSubmissionEnabled", false);\n')
    return quiet(["firefox-esr", "--headless", "--no-remote", "--profile", str(profile), f"https://{HOST}:{port}/"])


def node(port):
    script = (f"require('https').get('https://{HOST}:{port}/', "
              "{lookup: (h, o, cb) => o && o.all ? cb(null, [{address: '127.0.0.1', family: 4}]) "
              ": cb(null, '127.0.0.1', 4)}).on('error', () => {})")
    return quiet(["node", "-e", script])


def gnutls(port):
    return quiet(["gnutls-cli", "127.0.0.1", "-p", str(port), f"--sni-hostname={HOST}", "--insecure"])


def first_number(text, pattern):
    found = re.search(pattern, text)
    return found.group(1) if found else None


# name, run, version, how many version components name the preset
CLIENTS = [
    ("chromium", chromium, lambda: first_number(output("chromium", "--version"), r"Chromium ([\d.]+)"), 1),
    ("firefox", firefox, lambda: first_number(output("firefox-esr", "--version"), r"Firefox ([\d.]+\w*)"), 1),
    ("curl", lambda port: quiet(["curl", "-s", "--max-time", "10", "--resolve", f"{HOST}:{port}:127.0.0.1",
                                 f"https://{HOST}:{port}/"]),
     lambda: first_number(output("curl", "--version"), r"curl ([\d.]+)"), 2),
    ("openssl", lambda port: quiet(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", HOST,
                                    "-alpn", "h2,http/1.1"]),
     lambda: first_number(output("openssl", "version"), r"OpenSSL ([\d.]+)"), 2),
    ("python", python_client, lambda: platform.python_version(), 2),
    ("node", node, lambda: first_number(output("node", "--version"), r"v([\d.]+)"), 1),
    ("gnutls", gnutls, lambda: first_number(output("gnutls-cli", "--version"), r"gnutls-cli ([\d.]+)"), 2),
]


def observed_ja4(fp, exact, directory):
    """The JA4 a velk server observes from a velk client sending |fp| (in
    its |exact| form, if any)."""
    pki = Pki()
    (directory / "chain.pem").write_bytes(pki.chain())
    client = velk.SSLContext()
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    if exact is None:
        client.fingerprint = fp
    else:  # as a preset name sets it, before the preset file exists
        client._velk.set_fingerprint(fp)
        apply_exact(client._velk, exact)
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(directory / "chain.pem")
    server.set_alpn_protocols(["h2", "http/1.1"])
    _, s = ssl_objects_handshake(client, server, HOST)
    return velk.client_fingerprint(s).ja4_string()


def make(name, run, version_of, parts, directory):
    version = version_of()
    record = capture_record(run) if version else None
    if record is None:
        print(f"{name}: not installed or no ClientHello captured, skipped", file=sys.stderr)
        return
    fp = velk.Fingerprint.from_capture(record)
    exact = exact_from_capture(record, **EXACT[name]) if name in EXACT else None
    shaped, differences = velk.shape(fp, exact)
    preset = f"{name}-{'.'.join(version.split('.')[:parts])}"
    data = {
        "name": preset, "client": name, "version": version,
        "platform": f"{platform.system()} {platform.machine()}, {debian_release()}",
        "captured": datetime.date.today().isoformat(),
        "capture": {"ja3": fp.ja3_string(), "ja3_hash": fp.ja3_hash(), "ja4": fp.ja4_string(),
                    "bytes": record.hex()},
        # What velk cannot send at all, then every way its ClientHello differs
        # from the capture (velk.shape), the permutation included.
        "left_out": [str(d) for d in differences if d.change == "left out"],
        "differences": [str(d) for d in differences],
        "velk_ja4": observed_ja4(shaped, exact, directory),
        "record": fingerprint_to_json_dict(fp),
    }
    if exact is not None:
        data["exact"] = exact.to_json_dict()
    path = PRESETS / f"{preset}.json"
    if path.exists():  # keep what other scripts added for this version (http2, ...)
        data.update({k: v for k, v in json.loads(path.read_text()).items() if k not in data})
    path.write_text(json.dumps(data, indent=1) + "\n")
    print(f"{preset}: capture {data['capture']['ja4']}, velk {data['velk_ja4']}, {len(differences)} differences")


def debian_release():
    try:
        return "Debian " + pathlib.Path("/etc/debian_version").read_text().strip()
    except OSError:
        return "unknown distribution"


def main():
    wanted = set(sys.argv[1:]) or {c[0] for c in CLIENTS}
    unknown = wanted - {c[0] for c in CLIENTS}
    if unknown:
        print(f"unknown clients: {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    directory = pathlib.Path(tempfile.mkdtemp(prefix="velk-presets-"))
    try:
        for name, run, version_of, parts in CLIENTS:
            if name in wanted:
                make(name, run, version_of, parts, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
