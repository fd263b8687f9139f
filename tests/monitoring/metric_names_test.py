#!/usr/bin/env python3
"""Every metric that the alert rules and the Grafana dashboard in packaging/monitoring/ name is
one that a running station really exports: a qvhub server and a qvhub client station are
started, their /metrics scraped (the server's through --metrics, the client's through its
console's --http), and the names read from the rules' expressions and the dashboard's queries
are looked up among the families scraped. So is every label value they match exactly
(reason="unknown_identity", ...), and every one the rules' unit tests make series of: a made-up
series must look like one a station exports.

usage: metric_names_test.py --qvhub PATH --monitoring DIR
"""
import argparse
import json
import os
import re
import sys
import urllib.request

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "console"))
from qvhub_network import Network  # noqa: E402

# Prometheus's own series, not a station's.
PROMETHEUS = {"up"}
NAME = re.compile(r"\b(qvhub_[a-z0-9_]+|up)\b(?!\s*\()")
SELECTOR = re.compile(r"\b(qvhub_[a-z0-9_]+)\s*\{([^}]*)\}")
EXACT = re.compile(r'\b([a-z_]+)\s*=\s*"([^"]*)"')
# Labels that Prometheus gives a target, not the station.
TARGET_LABELS = {"job", "instance"}


def label_values_in(expression):
    """(name, label, value) of every exact label match of a qvhub series in expression."""
    found = set()
    for name, matchers in SELECTOR.findall(expression):
        for label, value in EXACT.findall(matchers):
            if label not in TARGET_LABELS and "$" not in value:
                found.add((name, label, value))
    return found


def names_in(expression):
    # Label values and function names are not metric names: drop quoted text first.
    bare = re.sub(r'"[^"]*"', '""', expression)
    return set(NAME.findall(bare))


def scrape(url):
    """The families of a station's metrics, and the (name, label, value) of its series."""
    with urllib.request.urlopen(url, timeout=10) as response:
        text = response.read().decode("utf-8")
    found = set()
    labelled = set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            found.add(line.split()[2])
        elif not line.startswith("#"):
            labelled |= label_values_in(line.rsplit(" ", 1)[0])
    return found, labelled


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvhub", required=True)
    parser.add_argument("--monitoring", required=True)
    args = parser.parse_args()

    used = {}  # name -> where
    matched = {}  # (name, label, value) -> where
    with open(os.path.join(args.monitoring, "qvhub-alerts.yml")) as file:
        rules = yaml.safe_load(file)
    for group in rules["groups"]:
        for rule in group["rules"]:
            for name in names_in(rule["expr"]):
                used.setdefault(name, []).append("alert " + rule["alert"])
            for series in label_values_in(rule["expr"]):
                matched.setdefault(series, []).append("alert " + rule["alert"])
    with open(os.path.join(args.monitoring, "qvhub-alerts.test.yml")) as file:
        unit_tests = yaml.safe_load(file)
    for test in unit_tests["tests"]:
        for given in test.get("input_series", []):
            for series in label_values_in(given["series"]):
                matched.setdefault(series, []).append("unit test " + test.get("name", "?"))
    with open(os.path.join(args.monitoring, "qvhub-dashboard.json")) as file:
        dashboard = json.load(file)
    queries = [target["expr"] for panel in dashboard["panels"] for target in panel["targets"]]
    queries += [v["query"] for v in dashboard["templating"]["list"] if v.get("type") == "query"]
    for query in queries:
        for name in names_in(query):
            used.setdefault(name, []).append("dashboard")
        for series in label_values_in(query):
            matched.setdefault(series, []).append("dashboard")
    if len(used) < 10:
        sys.exit("FAIL: only %d metric names were read from the rules and the dashboard" % len(used))

    network = Network(args.qvhub, "names")
    try:
        server = network.start_server(["--metrics", network.server_ip + ":9464"])
        address = network.add_client(1, "Studio 1")
        network.start_client(1, ["--http", address + ":8081"])
        exported, labelled = scrape("http://%s:9464/metrics" % network.server_ip)
        more, more_labelled = scrape("http://%s:8081/metrics" % address)
        exported |= more
        labelled |= more_labelled
    finally:
        network.close()
    print("exported: %d families; named by the rules and the dashboard: %d" % (len(exported), len(used)))

    missing = []
    for name, where in sorted(used.items()):
        if name in PROMETHEUS or name in exported:
            continue
        missing.append("%s (%s)" % (name, ", ".join(sorted(set(where)))))
    for (name, label, value), where in sorted(matched.items()):
        # A family whose series a station makes only as they happen cannot be checked here.
        if name in exported and any(n == name and l == label for n, l, _ in labelled) and \
                (name, label, value) not in labelled:
            missing.append('%s{%s="%s"} (%s)' % (name, label, value, ", ".join(sorted(set(where)))))
    if missing:
        print("FAIL: named but not exported by a station: " + "; ".join(missing))
        sys.exit(1)
    print("metric_names: every name is exported, and %d label values with them" % len(matched))


if __name__ == "__main__":
    main()
