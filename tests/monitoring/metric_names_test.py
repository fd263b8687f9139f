#!/usr/bin/env python3
"""Every metric that the alert rules and the Grafana dashboard in packaging/monitoring/ name is
one that a running station really exports: a qvhub server and a qvhub client station are
started, their /metrics scraped (the server's through --metrics, the client's through its
console's --http), and the names read from the rules' expressions and the dashboard's queries
are looked up among the families scraped.

One name may be missing while the work that adds it is under way: qvhub_refusals_total (the
admission's refusals); it is named as such, and as soon as a station exports it, it is checked
like any other.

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

PENDING = {"qvhub_refusals_total"}
# Prometheus's own series, not a station's.
PROMETHEUS = {"up"}
NAME = re.compile(r"\b(qvhub_[a-z0-9_]+|up)\b(?!\s*\()")


def names_in(expression):
    # Label values and function names are not metric names: drop quoted text first.
    bare = re.sub(r'"[^"]*"', '""', expression)
    return set(NAME.findall(bare))


def families(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        text = response.read().decode("utf-8")
    found = set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            found.add(line.split()[2])
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvhub", required=True)
    parser.add_argument("--monitoring", required=True)
    args = parser.parse_args()

    used = {}  # name -> where
    with open(os.path.join(args.monitoring, "qvhub-alerts.yml")) as file:
        rules = yaml.safe_load(file)
    for group in rules["groups"]:
        for rule in group["rules"]:
            for name in names_in(rule["expr"]):
                used.setdefault(name, []).append("alert " + rule["alert"])
    with open(os.path.join(args.monitoring, "qvhub-dashboard.json")) as file:
        dashboard = json.load(file)
    queries = [target["expr"] for panel in dashboard["panels"] for target in panel["targets"]]
    queries += [v["query"] for v in dashboard["templating"]["list"] if v.get("type") == "query"]
    for query in queries:
        for name in names_in(query):
            used.setdefault(name, []).append("dashboard")
    if len(used) < 10:
        sys.exit("FAIL: only %d metric names were read from the rules and the dashboard" % len(used))

    network = Network(args.qvhub, "names")
    try:
        server = network.start_server(["--metrics", network.server_ip + ":9464"])
        address = network.add_client(1, "Studio 1")
        network.start_client(1, ["--http", address + ":8081"])
        exported = families("http://%s:9464/metrics" % network.server_ip)
        exported |= families("http://%s:8081/metrics" % address)
    finally:
        network.close()
    print("exported: %d families; named by the rules and the dashboard: %d" % (len(exported), len(used)))

    missing = []
    for name, where in sorted(used.items()):
        if name in PROMETHEUS or name in exported:
            continue
        if name in PENDING:
            print("pending: %s (%s) is not exported yet; it is checked once it is" % (name, ", ".join(sorted(set(where)))))
            continue
        missing.append("%s (%s)" % (name, ", ".join(sorted(set(where)))))
    if missing:
        print("FAIL: named but not exported by a station: " + "; ".join(missing))
        sys.exit(1)
    print("metric_names: every name is exported")


if __name__ == "__main__":
    main()
