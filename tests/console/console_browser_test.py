#!/usr/bin/env python3
"""The operator's console in a real browser (Debian's chromium and chromedriver through
python3-selenium): a qvhub server with five client stations, the console opened; the rows are
the stations; a record sent shows in its row's counters and in the event list within a second;
a station that leaves shows its close reason; an action without the token is refused and with it
carried out (and logged with the asker's address); the browser's console holds no error. The
same run takes the screenshots of a server's and a client's page.

Skipped (exit 77) with its reason where selenium, chromium or chromedriver is missing or the
browser cannot start here.

usage: console_browser_test.py --qvhub PATH [--screenshots DIR]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
import urllib.error
import urllib.request

from qvhub_network import Network, get_json, wait_for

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


def open_browser(profile):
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
    try:
        return webdriver.Chrome(service=Service(executable_path=driver), options=options)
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


def post(url, token=None):
    request = urllib.request.Request(url, data=b"{}", method="POST")
    request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def set_token(browser, token):
    field = browser.find_element("id", "token")
    field.clear()
    field.send_keys(token)


def click_when_drawn(browser, selector, timeout=10):
    """Clicks the element the CSS selector finds; the links table is drawn anew whenever its
    answer comes, so an element found just before that is found again."""
    from selenium.common.exceptions import StaleElementReferenceException
    deadline = time.monotonic() + timeout
    while True:
        try:
            browser.find_element("css selector", selector).click()
            return
        except StaleElementReferenceException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def act_and_wait(browser, button_id, words, timeout=30):
    before = script(browser, "return document.getElementById('action-result').textContent;")
    browser.find_element("id", button_id).click()
    return wait_for(lambda: (lambda now: now if now != before and words in now else None)(
        script(browser, "return document.getElementById('action-result').textContent;")), timeout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvhub", required=True)
    parser.add_argument("--screenshots", default=os.environ.get("QV_SCREENSHOTS_DIR", ""))
    args = parser.parse_args()

    profile = tempfile.mkdtemp(prefix="qvhub-browser-")
    browser = open_browser(profile)
    network = Network(args.qvhub, "console")
    try:
        run(browser, network, args)
    finally:
        browser.quit()
        network.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("console_browser: every check passed")


def run(browser, network, args):
    network.run("config", "http", "--generate-token")
    with open(os.path.join(network.home, "run", "http.token")) as file:
        token = file.read().strip()
    console = "http://%s:8080" % network.server_ip
    server = network.start_server(["--http", network.server_ip + ":8080"])

    clients = {}
    client_consoles = {}
    for n in range(1, STATIONS + 1):
        address = network.add_client(n, "Studio %d" % n)
        extra = ["--http", address + ":8081"] if n == 1 else []
        client_consoles[n] = "http://%s:8081" % address
        clients[n] = network.start_client(n, extra)
    names = {"Studio %d" % n for n in range(1, STATIONS + 1)}
    registered = wait_for(lambda: {link["strDeviceName"] for link in
                                   get_json(console + "/api/links")["links"]} == names, 30)
    check(registered, "the server's API lists the five stations by name")

    browser.get(console + "/")
    shown = wait_for(lambda: (lambda r: r if len(r) == STATIONS and not any(v["closed"] for v in r.values()) else None)(rows(browser)), 10)
    check(shown and {row["name"] for row in shown.values()} == names,
          "the page shows one row per station, by name")
    title = browser.find_element("id", "title").text
    check(network.server_ip in title, "the page names the server station (%s)" % title)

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
    check(post(console + "/api/actions/probe") == 401, "a probe without the token is refused (401)")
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
    click_when_drawn(browser, "button.break[data-sock='%s']" % breaking)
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


if __name__ == "__main__":
    main()
