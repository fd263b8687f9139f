#!/usr/bin/env python3
"""The console's actions against a server with linked stations and the described pacing: a
probe, which the server carries out on its paced thread (400 ms after each station), is
answered once it has been carried out, with its result among the answers; the views are
answered meanwhile, and an action sent during the probe waits for its end.

usage: console_actions_test.py --qvhub PATH
"""
import argparse
import json
import os
import sys
import threading
import time
import urllib.request

from qvhub_network import Network, get_json, wait_for

STATIONS = 4
PROBE_PAUSE = 0.4  # the described pause after each probed station


def fail(reason):
    print("FAIL: " + reason)
    sys.exit(1)


def check(condition, reason):
    if not condition:
        fail(reason)
    print("ok: " + reason)


def post(url, token, body=None):
    """(status, JSON answer, when it came) of a POST with the token."""
    data = json.dumps(body or {}).encode()
    request = urllib.request.Request(url, data=data, method="POST")
    request.add_header("Authorization", "Bearer " + token)
    request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=30) as response:
        return response.status, json.loads(response.read().decode()), time.monotonic()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvhub", required=True)
    qvhub = parser.parse_args().qvhub
    network = Network(qvhub, "actions")
    try:
        network.run("config", "http", "--generate-token")
        with open(os.path.join(network.home, "run", "http.token")) as file:
            token = file.read().strip()
        console = "http://%s:8080" % network.server_ip
        server = network.start_server(["--http", network.server_ip + ":8080"])
        for n in range(1, STATIONS + 1):
            network.add_client(n, "Station %d" % n)
            network.start_client(n)
        registered = wait_for(lambda: get_json(console + "/api/status")["counts"]
                              ["stationsRegistered"] == STATIONS, 30)
        check(registered, "%d stations registered" % STATIONS)

        answers = {}

        def act(name, body=None):
            answers[name] = post(console + "/api/actions/" + name, token, body)

        started = time.monotonic()
        prober = threading.Thread(target=act, args=("probe",))
        prober.start()
        # A view asked during the probe is answered at once, not after it.
        time.sleep(0.3)
        view_started = time.monotonic()
        get_json(console + "/api/links")
        view_took = time.monotonic() - view_started
        # An action sent during the probe waits for its end.
        releaser = threading.Thread(target=act, args=("release", {"type": 0}))
        releaser.start()
        prober.join(30)
        releaser.join(30)
        check("probe" in answers, "the probe was answered")
        status, answer, answered_at = answers["probe"]
        took = answered_at - started
        check(status == 200 and answer.get("command") == "probe", "the probe's answer: %s" % answer)
        results = [e for e in answer.get("answers", []) if e.get("event") == "result"]
        check(len(results) == 1 and results[0].get("command") == "probe",
              "the probe's result is among its answers: %s" % answer)
        check(took >= STATIONS * PROBE_PAUSE * 0.8,
              "the probe was answered once carried out (%.2f s for %d stations)" % (took, STATIONS))
        check(view_took < 1.5, "a view during the probe was answered in %.2f s" % view_took)
        check("release" in answers, "the release sent during the probe was answered")
        release_status, release_answer, release_at = answers["release"]
        check(release_status == 200 and release_at >= answered_at - 0.05,
              "the release waited for the probe's end: %s" % release_answer)
    finally:
        network.close()
    print("PASS")


if __name__ == "__main__":
    main()
