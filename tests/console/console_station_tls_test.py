#!/usr/bin/env python3
"""A station serving its console over TLS (qvhub config http --tls on) with the certificate and
key of its TLS settings, made by the test with qvhub tls: the API and /metrics on the console's
listener answer over https to a client that trusts the test's CA (python's ssl), and say so; a
plain request to that listener gets no HTTP answer; --metrics on an address of its own stays
plain; a client that never begins its handshake delays neither another request nor the stop.
A key that others may read, a certificate missing or not PEM, a key of another certificate,
or no certificate at all: the station names it in one line and exits 1 before it serves.

usage: console_station_tls_test.py --qvhub PATH
"""
import argparse
import os
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

from qvhub_network import Network, get_json, wait_for
from test_net import ip


def fail(reason):
    print("FAIL: " + reason)
    sys.exit(1)


def check(condition, reason):
    if not condition:
        fail(reason)
    print("ok: " + reason)


def get_text(url, tls=None):
    with urllib.request.urlopen(url, timeout=10, context=tls) as response:
        return response.status, response.headers.get("Content-Type"), response.read().decode()


def plain_answer(address, port):
    """What a plain HTTP request to address:port gets before the connection ends."""
    with socket.create_connection((address, port), timeout=5) as raw:
        raw.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        try:
            while True:
                chunk = raw.recv(4096)
                if not chunk:
                    break
                got += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        return got


def start_refused(network, place):
    """qvhub server with the console on place, which must not start: (exit status, stderr)."""
    done = subprocess.run([network.qvhub, "server", "--http", place, "--home", network.home],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stderr.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvhub", required=True)
    args = parser.parse_args()
    network = Network(args.qvhub, "console-station-tls")
    try:
        run(network)
    finally:
        network.close()
    print("console_station_tls: every check passed")


def run(network):
    folder = os.path.join(network.home, "tls")
    network.run("tls", "ca", "new")
    network.run("tls", "issue", "server", "--ip", network.server_ip)
    network.run("tls", "issue", "other", "--ip", network.server_ip)
    certificate = os.path.join(folder, "server.pem")
    key = os.path.join(folder, "server.key")
    network.run("config", "tls", "--certificate", certificate, "--key", key,
                "--ca", os.path.join(folder, "ca.pem"))
    shown = network.run("config", "http", "--tls", "on")
    check("tls\t1\t" in shown, "config http --tls on stores and shows it")
    tls = ssl.create_default_context(cafile=os.path.join(folder, "ca.pem"))

    place = network.server_ip + ":8443"
    console = "https://" + place
    metrics_ip = ip("console-station-tls.metrics")
    server = network.start_server(["--http", place, "--metrics", metrics_ip + ":9464"])
    status = get_json(console + "/api/status", tls=tls)
    check(status["console"]["tls"] is True and status["console"]["served"] == place,
          "/api/status over https says the console is served over TLS: %s" % status["console"])
    check(status["refusals"] == {"total": 0, "byReason": {}},
          "/api/status counts the refusals: %s" % status["refusals"])
    code, kind, text = get_text(console + "/metrics", tls)
    check(code == 200 and "version=0.0.4" in kind and "qvhub_refusals_total" in text,
          "/metrics on the console's listener answers over TLS")
    code, _, text = get_text("http://%s:9464/metrics" % metrics_ip)
    check(code == 200 and "qvhub_build_info" in text,
          "--metrics on an address of its own stays plain HTTP")
    got = plain_answer(network.server_ip, 8443)
    check(b"HTTP/" not in got and b"role" not in got,
          "a plain request to the TLS listener gets no HTTP answer (%r)" % got[:40])

    # Clients that connect and never begin their handshake hold nothing.
    silent = [socket.create_connection((network.server_ip, 8443), timeout=5) for _ in range(8)]
    started = time.monotonic()
    status = get_json(console + "/api/status", tls=tls)
    check(status["role"] == "server" and time.monotonic() - started < 1.0,
          "a request is answered at once beside silent TLS clients")
    started = time.monotonic()
    exit_status = server.stop()
    took = time.monotonic() - started
    check(exit_status == 0 and took < 3.0,
          "the station stops in %.2f s with silent TLS clients open" % took)
    for raw in silent:
        raw.close()

    # A certificate that does not name the address: served, with a warning of what a browser
    # will say.
    elsewhere = ip("console-station-tls.elsewhere")
    warned = network.start_server(["--http", elsewhere + ":8443"])
    names = wait_for(lambda: next((line for line in warned.errors if "does not name" in line),
                                  None), 5)
    check(names and elsewhere in names and "qvhub tls issue" in names,
          "a certificate that does not name the console's address is warned of: %s" % names)
    warned.stop()

    # What cannot serve is named before anything listens, and the station exits 1.
    # (config tls checks the files when it stores them: they are spoiled after.)
    def replaced(path, text):
        """Writes text over the file (its mode kept); a step that puts the file back."""
        with open(path) as file:
            kept = file.read()
        with open(path, "w") as file:
            file.write(text)
        def put_back():
            with open(path, "w") as file:
                file.write(kept)
        return put_back

    with open(os.path.join(folder, "other.key")) as file:
        other_key = file.read()
    moved = certificate + ".moved"
    put_back = []
    cases = [
        ("a key others may read", lambda: os.chmod(key, 0o644), lambda: os.chmod(key, 0o600),
         "the key %s may be read by others: chmod 600 %s" % (key, key)),
        ("a missing certificate", lambda: os.rename(certificate, moved),
         lambda: os.rename(moved, certificate), "cannot read the certificate %s" % certificate),
        ("a certificate that is not PEM",
         lambda: put_back.append(replaced(certificate, "not a certificate\n")),
         lambda: put_back.pop()(), "the certificate %s holds no PEM certificate" % certificate),
        ("the key of another certificate", lambda: put_back.append(replaced(key, other_key)),
         lambda: put_back.pop()(), "the key %s is not the certificate %s's" % (key, certificate)),
    ]
    for what, spoil, mend, says in cases:
        spoil()
        try:
            code, said = start_refused(network, place)
        finally:
            mend()
        check(code == 1 and said.startswith("qvhub: cannot serve the console on %s over TLS: " %
                                             place) and says in said and "\n" not in said,
              "%s: exit 1 with one line: %s" % (what, said))

    # A home with --tls on and no certificate at all.
    bare = Network(network.qvhub, "console-station-tls-bare")
    try:
        bare.run("config", "http", "--tls", "on")
        code, said = start_refused(bare, bare.server_ip + ":8443")
        check(code == 1 and "no certificate and key to serve it with (qvhub config tls" in said,
              "no certificate set: exit 1 with one line: %s" % said)
    finally:
        bare.close()


if __name__ == "__main__":
    main()
