"""A small network of real qvhub processes for the Python tests: a temporary home with its
registry store and device database, a server station and client stations, each a child process
whose JSON events are read as they come.

    network = Network(qvhub_path)
    server = network.start_server(["--http", address + ":8080"])
    network.add_client(1, "Studio 1")
    client = network.start_client(1)
    client.send_line('send {"nCmd": 5}')
    client.next_event(lambda e: e["event"] == "result", 10)
    network.close()
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_net import ip  # noqa: E402


class Station:
    """One qvhub server or client process; its standard output read on a thread of its own."""

    def __init__(self, args, name):
        self.name = name
        self.process = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1)
        self.events = queue.Queue()
        self.seen = []  # every event, in order
        self.errors = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self._error_reader.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "unparsed", "line": line}
            event["_at"] = time.monotonic()  # when it was read, for the tests' time bounds
            self.seen.append(event)
            self.events.put(event)
        self.events.put(None)

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line.rstrip("\n"))

    def send_line(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def next_event(self, match, timeout):
        """The next event that match() accepts, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                return None
            if event is None:
                return None
            if match(event):
                return event

    def stop(self, timeout=15):
        """The orderly stop (quit); the exit status, or None when it had to be killed."""
        if self.process.poll() is None:
            try:
                self.send_line("quit")
                self.process.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                return self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return None
        return self.process.returncode

    def terminate(self, timeout=15):
        """SIGTERM, as a service manager stops a station."""
        self.process.terminate()
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


class Network:
    """A home, a server station's address and the client sets of stations linking to it."""

    def __init__(self, qvhub, tag="net"):
        self.qvhub = qvhub
        self.home = tempfile.mkdtemp(prefix="qvhub-" + tag + "-")
        self.server_ip = ip(tag + ".server")
        self.backup_ip = ip(tag + ".backup")  # no server answers here: a client links the main only
        self.stations = []
        self.homes = [self.home]  # removed at the close (a test may add homes of its own)
        self.run("config", "server", "--local-ip", self.server_ip)

    def run(self, *args):
        """Runs qvhub ARGS --home HOME to its end; its standard output (a failure raises)."""
        done = subprocess.run([self.qvhub, *args, "--home", self.home], capture_output=True,
                              text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("qvhub %s: %s" % (" ".join(args), done.stderr.strip()))
        return done.stdout

    def client_address(self, set_number):
        """The address of client set N's station."""
        return ip("%s.client.%d" % (self.home, set_number))

    def add_client(self, set_number, name):
        """A device of that name and the client set of a station with its own address; its
        address."""
        address = self.client_address(set_number)
        self.run("devices", "add", name)
        self.run("config", "client", str(set_number), "--server-ip", self.server_ip,
                 "--back-server-ip", self.backup_ip, "--client-ip", address, "--name", name)
        return address

    def start_server(self, extra=()):
        station = Station([self.qvhub, "server", "--json", "--home", self.home, *extra], "server")
        self.stations.append(station)
        if not station.next_event(lambda e: e.get("event") == "status" and e.get("linkStatus") == 3, 15):
            raise RuntimeError("the server did not start: %s" % "; ".join(station.errors))
        return station

    def start_client(self, set_number, extra=()):
        station = Station([self.qvhub, "client", "--set", str(set_number), "--json", "--home",
                           self.home, *extra], "client %d" % set_number)
        self.stations.append(station)
        if not station.next_event(lambda e: e.get("event") == "status" and e.get("linkStatus", 0) != 0, 15):
            raise RuntimeError("client %d did not link: %s" % (set_number, "; ".join(station.errors)))
        return station

    def close(self):
        for station in reversed(self.stations):
            station.stop()
        for home in self.homes:
            shutil.rmtree(home, ignore_errors=True)


def get_json(url, token=None, timeout=10, tls=None):
    """The JSON answer of url; over https with tls, an ssl.SSLContext that trusts its CA."""
    request = urllib.request.Request(url)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=timeout, context=tls) as response:
        return json.loads(response.read().decode("utf-8"))


def wait_for(condition, timeout, step=0.05):
    """condition()'s first true value within timeout seconds, else None."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)
