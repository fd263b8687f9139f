#!/usr/bin/env python3
"""Compiles every library source with clang's thread-safety analysis (syntax only).

Reads the compile commands of a configured build folder (CMAKE_EXPORT_COMPILE_COMMANDS) and
runs each library source through clang++ -fsyntax-only -Wthread-safety -Werror, so that the
lock annotations of the headers (GUARDED_BY, REQUIRES, EXCLUDES, ...) are checked on every
change. Exits 1 when any source has a finding.

usage: thread_safety.py BUILD_DIR [CLANG]
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# The library's folders and the host program's; the Qt views (built with Qt's own headers, whose
# locks carry no annotations) are left out.
LIBRARY_DIRS = ("platform/", "protocol/", "links/", "db/", "uilib/", "hub/", "server/",
                "client/", "notify/", "trace/", "config/", "ui/", "apps/")
EXCLUDED_DIRS = ("uilib/qt/", "apps/qvhub/gui/")


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build_dir = sys.argv[1]
    clang = sys.argv[2] if len(sys.argv) > 2 else "clang++-14"
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + "/"
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = json.load(f)

    jobs = []
    for entry in commands:
        path = entry["file"]
        relative = path[len(root):] if path.startswith(root) else path
        if not relative.startswith(LIBRARY_DIRS) or relative.startswith(EXCLUDED_DIRS):
            continue
        args = shlex.split(entry["command"])[1:]
        kept, skip = [], False
        for arg in args:
            if skip:
                skip = False
                continue
            if arg in ("-o", "-MF", "-MT"):
                skip = True
                continue
            if arg in ("-c", "-MD") or arg == path:
                continue
            kept.append(arg)
        command = [clang, "-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta",
                   "-Werror"] + kept + [path]
        jobs.append((relative, command, entry["directory"]))

    def run(job):
        relative, command, directory = job
        result = subprocess.run(command, capture_output=True, text=True, cwd=directory)
        return relative, result.returncode, result.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for relative, code, stderr in pool.map(run, jobs):
            if code != 0:
                failed += 1
                print(f"thread-safety: {relative}:\n{stderr}", file=sys.stderr)
    print(f"thread-safety: {len(jobs)} library sources checked, {failed} with findings")
    return 1 if failed or not jobs else 0


if __name__ == "__main__":
    sys.exit(main())
