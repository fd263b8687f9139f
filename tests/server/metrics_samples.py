#!/usr/bin/env python3
"""Parses a Prometheus text exposition with the reference parser (prometheus_client) and
prints every sample as one JSON object: {"name{label=value,...}": value}, labels sorted.

Reads the text from standard input, or fetches it from URL (and then also prints the
response's content type as "content_type"). Exits 1 when the text cannot be parsed.

usage: metrics_samples.py [URL]
"""
import json
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    extra = {}
    if len(sys.argv) > 1:
        with urllib.request.urlopen(sys.argv[1], timeout=10) as response:
            text = response.read().decode("utf-8")
            extra["content_type"] = response.headers.get("Content-Type", "")
    else:
        text = sys.stdin.read()
    samples = {}
    try:
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
                samples[f"{sample.name}{{{labels}}}"] = sample.value
                samples.setdefault("families", {})[family.name] = family.type
    except ValueError as error:
        print(f"metrics_samples: not the Prometheus text format: {error}", file=sys.stderr)
        return 1
    samples.update(extra)
    print(json.dumps(samples, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
