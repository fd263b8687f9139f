"""Loopback addresses of a test process's own, for the Python tests: the same blocks and lock
files as test_net.cpp, so that Python and C++ tests running at once never meet on an address.

    from test_net import ip
    server = ip("127.1.0.1")   # the same text gives the same address for the whole process
"""
import fcntl
import os
import random
import sys

_FIRST_OCTET = 150
_OCTETS = 50
_RANGES_PER_OCTET = 16
_BLOCKS = _OCTETS * _RANGES_PER_OCTET
_HOSTS_PER_BLOCK = 16 * 254

_block = None
_given = {}
_lock_file = None


def _take_block():
    global _lock_file
    directory = os.path.join(os.environ.get("TMPDIR") or "/tmp", "qvtest-loopback")
    os.makedirs(directory, mode=0o1777, exist_ok=True)
    try:
        os.chmod(directory, 0o1777)  # shared by every user's test runs
    except PermissionError:
        pass
    start = random.randrange(_BLOCKS)
    for i in range(_BLOCKS):
        index = (start + i) % _BLOCKS
        path = os.path.join(directory, "block-%d" % index)
        try:
            handle = open(path, "a+")
        except OSError:
            continue
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            handle.close()
            continue
        os.set_inheritable(handle.fileno(), False)
        _lock_file = handle  # held until the process ends
        return (_FIRST_OCTET + index // _RANGES_PER_OCTET, (index % _RANGES_PER_OCTET) * 16)
    sys.exit("test_net: every loopback block under %s is taken" % directory)


def ip(logical):
    """The loopback address that stands for `logical` in this process."""
    global _block
    if logical in _given:
        return _given[logical]
    if _block is None:
        _block = _take_block()
    host = len(_given)
    if host >= _HOSTS_PER_BLOCK:
        sys.exit("test_net: more than %d loopback addresses in one test process" % _HOSTS_PER_BLOCK)
    second, third_base = _block
    address = "127.%d.%d.%d" % (second, third_base + host // 254, host % 254 + 1)
    _given[logical] = address
    return address
