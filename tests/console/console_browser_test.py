#!/usr/bin/env python3
"""The operator's console in a real browser (Debian's chromium and chromedriver through
python3-selenium): a qvhub server with five client stations, the console opened; the rows are
the stations; a record sent shows in its row's counters and in the event list within a second;
a station that leaves shows its close reason; an action without the token is refused and with it
carried out (and logged with the asker's address); the browser's console holds no error. The
server admits known stations only: the page says so, and a station it does not know is refused
and shown in the event list with its source, identity and reason; once the server is open to
any station again the page warns of it. The same run takes the screenshots of a server's and a
client's page.

With --tls the console is served over https with a certificate of a CA made by the test
(qvhub tls), which the browser is made to trust (certutil, in a profile of its own): no
certificate error is ignored. The certificate expires within 30 days, and the page warns of it.

Skipped (exit 77) with its reason where selenium, chromium, chromedriver or (with --tls)
certutil is missing or the browser cannot start here.

usage: console_browser_test.py --qvhub PATH [--screenshots DIR] [--tls]
"""
import argparse
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from qvhub_network import Network, Station, get_json, wait_for
from test_net import ip

SKIP = 77
STATIONS = 5
SHOWN_WITHIN = 1.0  # seconds from a record's send to the page showing it


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def fail(reason):
    print("FAIL: " + reason)
    sys.exit(1)


def check(condition, reason):
    if not condition:
        fail(reason)
    print("ok: " + reason)


def find_program(setting, names):
    given = os.environ.get(setting)
    if given:
        return given if os.access(given, os.X_OK) else None
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def trusting_home(ca_path):
    """A home for the browser whose NSS database trusts the CA (chromium reads
    $HOME/.pki/nssdb on Linux)."""
    certutil = shutil.which("certutil")
    if not certutil:
        skip("no certutil to make chromium trust the test's CA (install Debian's libnss3-tools)")
    home = tempfile.mkdtemp(prefix="qvhub-browser-home-")
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    subprocess.run([certutil, "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True)
    subprocess.run([certutil, "-A", "-d", "sql:" + nssdb, "-t", "C,,", "-n", "qvhub test CA",
                    "-i", ca_path], check=True)
    return home


def open_browser(profile, home=None):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as error:
        skip("python3-selenium is not installed (%s)" % error)
    chromium = find_program("QV_CHROMIUM", ["chromium", "chromium-browser"])
    driver = find_program("QV_CHROMEDRIVER", ["chromedriver"])
    if not chromium:
        skip("no chromium on PATH (install Debian's chromium, or set QV_CHROMIUM)")
    if not driver:
        skip("no chromedriver on PATH (install Debian's chromium-driver, or set QV_CHROMEDRIVER)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--window-size=1400,1400",
                 "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    env = dict(os.environ)
    if home:
        env["HOME"] = home
    try:
        return webdriver.Chrome(service=Service(executable_path=driver, env=env), options=options)
    except Exception as error:  # the browser cannot run on this machine
        skip("chromium cannot start here: %s" % str(error).splitlines()[0])


def script(browser, code):
    return browser.execute_script(code)


def rows(browser):
    """The links table's rows: {sock: {"name":..., "recordsIn":..., "closed":..., "state":...}}."""
    return script(browser, """
        const rows = {};
        for (const tr of document.querySelectorAll('#links-table tbody tr')) {
          const cell = (c) => tr.querySelector('.c-' + c).textContent;
          rows[tr.dataset.sock] = {name: cell('strDeviceName'), recordsIn: Number(cell('recordsIn')),
                                   closed: tr.classList.contains('closed'), state: cell('state')};
        }
        return rows;""")


def event_texts(browser):
    return script(browser, """
        return Array.from(document.querySelectorAll('#events-list li'),
                          (li) => li.dataset.kind + ' ' + li.querySelector('.what').textContent);""")


def severe_logs(browser):
    return [entry for entry in browser.get_log("browser") if entry.get("level") == "SEVERE"]


def post(url, token=None, tls=None):
    request = urllib.request.Request(url, data=b"{}", method="POST")
    request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=30, context=tls) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def set_token(browser, token):
    field = browser.find_element("id", "token")
    field.clear()
    field.send_keys(token)


def act_and_wait(browser, button_id, words, timeout=30):
    before = script(browser, "return document.getElementById('action-result').textContent;")
    browser.find_element("id", button_id).click()
    return wait_for(lambda: (lambda now: now if now != before and words in now else None)(
        script(browser, "return document.getElementById('action-result').textContent;")), timeout)


def make_certificates(network, addresses):
    """The network's CA and the stations' certificate (naming every console's address, expiring
    in 10 days), stored as the home's TLS settings; the CA's path."""
    network.run("tls", "ca", "new")
    ip_options = [word for address in addresses for word in ("--ip", address)]
    network.run("tls", "issue", "console-test", "--days", "10", *ip_options)
    folder = os.path.join(network.home, "tls")
    network.run("config", "tls", "--certificate", os.path.join(folder, "console-test.pem"),
                "--key", os.path.join(folder, "console-test.key"),
                "--ca", os.path.join(folder, "ca.pem"), "--listen", "on",
                "--port", "5001")
    network.run("config", "http", "--tls", "on")
    return os.path.join(folder, "ca.pem")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvhub", required=True)
    parser.add_argument("--screenshots", default=os.environ.get("QV_SCREENSHOTS_DIR", ""))
    parser.add_argument("--tls", action="store_true", help="serve the consoles over https")
    args = parser.parse_args()

    network = Network(args.qvhub, "console-tls" if args.tls else "console")
    profile = tempfile.mkdtemp(prefix="qvhub-browser-")
    home = None
    browser = None
    try:
        tls = None
        if args.tls:
            ca = make_certificates(network, [network.server_ip, network.client_address(1)])
            home = trusting_home(ca)
            tls = ssl.create_default_context(cafile=ca)
        browser = open_browser(profile, home)
        run(browser, network, args, tls)
    finally:
        if browser:
            browser.quit()
        network.close()
        shutil.rmtree(profile, ignore_errors=True)
        if home:
            shutil.rmtree(home, ignore_errors=True)
    print("console_browser: every check passed")


def run(browser, network, args, tls):
    network.run("config", "http", "--generate-token")
    with open(os.path.join(network.home, "run", "http.token")) as file:
        token = file.read().strip()
    scheme = "https" if tls else "http"
    console = "%s://%s:8080" % (scheme, network.server_ip)
    # Only the stations of the device database are answered.
    network.run("config", "admission", "--mode", "known")
    server = network.start_server(["--http", network.server_ip + ":8080"])

    clients = {}
    client_consoles = {}
    for n in range(1, STATIONS + 1):
        address = network.add_client(n, "Studio %d" % n)
        extra = ["--http", address + ":8081"] if n == 1 else []
        client_consoles[n] = "%s://%s:8081" % (scheme, address)
        clients[n] = network.start_client(n, extra)
    names = {"Studio %d" % n for n in range(1, STATIONS + 1)}
    registered = wait_for(lambda: {link["strDeviceName"] for link in
                                   get_json(console + "/api/links", tls=tls)["links"]} == names, 30)
    check(registered, "the server's API lists the five stations by name")

    browser.get(console + "/")
    shown = wait_for(lambda: (lambda r: r if len(r) == STATIONS and not any(v["closed"] for v in r.values()) else None)(rows(browser)), 10)
    check(shown and {row["name"] for row in shown.values()} == names,
          "the page shows one row per station, by name")
    title = browser.find_element("id", "title").text
    check(network.server_ip in title, "the page names the server station (%s)" % title)
    if tls:
        check(browser.current_url.startswith("https://") and
              script(browser, "return window.isSecureContext;"),
              "the page came over https from a certificate the browser trusts")
    security = wait_for(lambda: (lambda t: t if "known" in t else None)(
        browser.find_element("id", "security-facts").text), 10)
    check(security and "Refused" in security and "none since the start" in security,
          "the page shows the admission and that nothing was refused: %s" % security)
    check(not browser.find_element("id", "admission-warning").is_displayed(),
          "no open-mode warning while only known stations are admitted")
    check(("over TLS (https)" if tls else "plain HTTP") in security,
          "the page says how the console itself is served")
    if tls:
        check("TLS port" in security and "days left" in security,
              "the page shows the TLS port and the certificate's end")
        facts = browser.find_element("id", "facts").text
        check("5000, 5001 (TLS)" in facts, "the station's facts name both its ports: %s" % facts)
        warning = browser.find_element("id", "certificate-warning")
        check(warning.is_displayed() and "expires in" in warning.text,
              "the page warns that the certificate expires soon: %s" % warning.text)

    # A station the device database does not know (its own home, its own identity) is refused:
    # the event list shows where it came from, what it claimed and why.
    intruder = refused_station(network)
    refused = server.next_event(lambda e: e.get("event") == "refused", 15)
    check(refused and refused["reason"] == "unknown_identity" and refused["identity"],
          "the server refused the unknown station: %s" % refused)
    shown_refusal = wait_for(lambda: next((t for t in event_texts(browser)
                                           if t.startswith("refused ")), None), 5)
    check(shown_refusal and refused["source"] in shown_refusal and
          refused["identity"] in shown_refusal and "unknown_identity" in shown_refusal,
          "the event list shows the refusal with its source, identity and reason: %s" % shown_refusal)
    counted_refusal = wait_for(lambda: (lambda t: t if "unknown_identity 1" in t else None)(
        browser.find_element("id", "security-facts").text), 10)
    check(counted_refusal, "the page counts the refusal by its reason")
    intruder.stop()

    # A record sent by Studio 2 shows in its row and in the event list within a second (once
    # the server's worker has had its paces after the registrations, as described).
    time.sleep(1.5)
    sock = next(s for s, row in shown.items() if row["name"] == "Studio 2")
    before = shown[sock]["recordsIn"]
    clients[2].send_line('send {"nCmd": 5}')
    clients[2].next_event(lambda e: e.get("event") == "result" and e.get("command") == "send", 10)
    sent = time.monotonic()
    counted = wait_for(lambda: rows(browser).get(sock, {}).get("recordsIn", 0) > before, 5, 0.02)
    counted_after = time.monotonic() - sent
    listed = wait_for(lambda: any(t.startswith("owner 9035") for t in event_texts(browser)), 5, 0.02)
    listed_after = time.monotonic() - sent
    printed = server.next_event(lambda e: e.get("event") == "owner" and e.get("msg") == 9035, 5)
    print("the station printed the owner event %.2f s after the send" % (printed["_at"] - sent))
    check(counted and counted_after <= SHOWN_WITHIN,
          "the record shows in its station's counters after %.2f s" % counted_after)
    check(listed and listed_after <= SHOWN_WITHIN,
          "the record shows in the event list after %.2f s" % listed_after)

    # Some traffic for the charts and the per-station rates.
    for round_number in range(6):
        for n in range(1, STATIONS + 1):
            if n <= 1 + round_number % STATIONS:
                clients[n].send_line('send {"nCmd": 5}')
        time.sleep(0.5)

    # A station that leaves shows why its link closed.
    leaving = next(s for s, row in rows(browser).items() if row["name"] == "Studio 5")
    clients[5].terminate()
    closed = wait_for(lambda: (lambda r: r.get(leaving) if r.get(leaving, {}).get("closed") and "disconnected" in r[leaving]["state"] else None)(rows(browser)), 10)
    check(closed, "the station that left shows its close reason: %s" % (closed or {}).get("state"))

    # An action without the token is refused, with a wrong one too, and with it carried out.
    check(post(console + "/api/actions/probe", tls=tls) == 401,
          "a probe without the token is refused (401)")
    errors = severe_logs(browser)
    check(not errors, "no error in the browser's console so far: %s" % errors)
    set_token(browser, "not-the-token-0123456789")
    check(act_and_wait(browser, "probe-button", "refused"), "the page says a wrong token was refused")
    # The browser reports the refusal it was sent into on purpose, and nothing else.
    provoked = severe_logs(browser)
    check(provoked and all("/api/actions/probe" in e["message"] and "401" in e["message"]
                           for e in provoked),
          "the browser's console holds only the provoked refusal: %s" % provoked)
    set_token(browser, token)
    done = act_and_wait(browser, "probe-button", "carried out")
    check(done, "with the token the probe is carried out: %s" % done)
    logged = server.next_event(lambda e: e.get("event") == "console" and e.get("command") == "probe", 10)
    check(logged and logged["from"].startswith("127."),
          "the station logs the action with its asker's address (%s)" % (logged or {}).get("from"))
    check(wait_for(lambda: any(t.startswith("console probe") for t in event_texts(browser)), 5),
          "the action shows in the event list")

    # Break a link from its row: the station carries out break ROW and the row shows why.
    breaking = next(s for s, row in rows(browser).items() if row["name"] == "Studio 4" and not row["closed"])
    # Found and pressed in one step: the table is drawn anew every second.
    pressed = script(browser, """
        const button = document.querySelector("button.break[data-sock='%s']");
        if (button) button.click();
        return button !== null;""" % breaking)
    check(pressed, "the link's row has a break button")
    broken = server.next_event(lambda e: e.get("event") == "console" and e.get("action") == "break", 10)
    check(broken and broken["command"].startswith("break "), "a break is carried out as %s" % (broken or {}).get("command"))
    check(wait_for(lambda: rows(browser).get(breaking, {}).get("closed"), 10), "the broken link's row shows it closed")

    # The charts have had time to draw the traffic.
    time.sleep(2.5)
    errors = severe_logs(browser)
    check(not errors, "no error in the browser's console: %s" % errors)
    if args.screenshots:
        os.makedirs(args.screenshots, exist_ok=True)
        browser.save_screenshot(os.path.join(args.screenshots, "console-server.png"))

    # A client station's page: its main and backup links, which one sends.
    browser.get(client_consoles[1] + "/")
    client_shown = wait_for(lambda: script(browser, """
        const section = document.getElementById('client');
        return !section.hidden && section.textContent.includes('the main link') ? section.textContent : null;"""), 10)
    check(client_shown, "a client's page shows its server links and which one sends")
    check(wait_for(lambda: len(rows(browser)) == 1, 10), "a client's page lists its one linked server")
    time.sleep(2.5)
    errors = severe_logs(browser)
    check(not errors, "no error in the browser's console on the client's page: %s" % errors)
    if args.screenshots:
        browser.save_screenshot(os.path.join(args.screenshots, "console-client.png"))
        print("screenshots in " + args.screenshots)

    # Open to any station again (the role restarted with the setting): the page warns of it.
    network.run("config", "admission", "--mode", "open")
    browser.get(console + "/")
    server.process.send_signal(signal.SIGHUP)
    warning = wait_for(lambda: (lambda w: w.text if w.is_displayed() else None)(
        browser.find_element("id", "admission-warning")), 15)
    check(warning and "any host" in warning and "any station" in warning,
          "the page warns that admission is open: %s" % warning)
    # Now admitted, a station the server's database does not name: its row says that it has
    # registered, as qvhub links does, not that it has not.
    stranger = refused_station(network)
    unnamed = wait_for(lambda: any(row["name"] == "(registered; no name in the device database)"
                                   and not row["closed"] for row in rows(browser).values()), 15)
    check(unnamed, "a registered station without a name in the database is shown as registered: %s"
          % [row["name"] for row in rows(browser).values()])
    stranger.stop()
    errors = severe_logs(browser)
    check(not errors, "no error in the browser's console at the end: %s" % errors)


def refused_station(network):
    """A client station of another home, named as no device of the server's database is."""
    home = tempfile.mkdtemp(prefix="qvhub-intruder-")
    address = ip(network.home + ".intruder")
    def run(*words):
        subprocess.run([network.qvhub, *words, "--home", home], check=True, capture_output=True,
                       timeout=60)
    run("devices", "add", "Intruder")
    run("config", "client", "1", "--server-ip", network.server_ip, "--back-server-ip",
        network.backup_ip, "--client-ip", address, "--name", "Intruder")
    station = Station([network.qvhub, "client", "--set", "1", "--json", "--home", home],
                      "intruder")
    network.stations.append(station)
    network.homes.append(home)
    return station


if __name__ == "__main__":
    main()
