#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are committed; run this again only when a target's input format changes.
Each file is a small, valid (or nearly valid) input that leads the fuzzer into the code
paths that matter: whole messages, real catalog lines, real condition texts.
"""
import os
import struct
import uuid

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
MESSAGE_SIZE = 1060


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def guid(text):
    return uuid.UUID(text).bytes_le


def text_field(text, units):
    raw = text.encode("utf-16-le")[: 2 * (units - 1)]
    return raw + b"\0" * (2 * units - len(raw))


def message(cmd=0, device="00000000-0000-0000-0000-000000000000",
            task="00000000-0000-0000-0000-000000000000", phe=0, texts=None, reserved=-1):
    """A 1060-byte image; texts maps a field offset to its text."""
    image = bytearray(MESSAGE_SIZE)
    struct.pack_into("<ii", image, 0, cmd, reserved)
    image[8:24] = guid(device)
    image[40:56] = guid(task)
    struct.pack_into("<i", image, 56, phe)
    fields = {68: 50, 192: 50, 292: 50, 408: 50, 540: 50, 660: 100, 860: 50}
    for offset, text in (texts or {}).items():
        image[offset:offset + 2 * fields[offset]] = text_field(text, fields[offset])
    return bytes(image)


STATION = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"
TASK = "a1b2c3d4-0000-4000-8000-00000000beef"

messages = {
    "station_init": message(1, STATION),
    "init_answer": message(2, STATION),
    "test_live": message(3),
    "dead_warn": message(39, texts={408: "Station A;Station B;"}),
    "matrix": message(100, STATION, TASK, 1, {68: "port one", 192: "in", 292: "out"}),
    "sat_recv": message(101, STATION, TASK, 2, {540: "receiver", 660: "x" * 120, 860: "extra"}),
    "notify_all": message(28, texts={660: "\u4e2d\u6587 \U0001f600"}),
    "no_terminators": bytes([0x41]) * MESSAGE_SIZE,
    "all_ones": b"\xff" * MESSAGE_SIZE,
}

# codec_fuzz: a shift byte, then the image.
for name, image in messages.items():
    write("codec_fuzz", name, b"\x03" + image)
write("codec_fuzz", "short", b"\x00\x01\x00\x00\x00")

# server_stream_fuzz: an option byte, then chunks [station and repeats][length LE16][bytes].
def chunk(station, data, repeats=1):
    return bytes([station | ((repeats - 1) << 2)]) + struct.pack("<H", len(data)) + data


init, matrix, live = messages["station_init"], messages["matrix"], messages["test_live"]
write("server_stream_fuzz", "one_whole", b"\x00" + chunk(0, init + matrix + live))
write("server_stream_fuzz", "two_split", b"\x01" + chunk(0, init[:7]) + chunk(1, matrix)
      + chunk(0, init[7:1059]) + chunk(1, live[:1]) + chunk(0, init[1059:]) + chunk(1, live[1:]))
write("server_stream_fuzz", "three_bytewise", b"\x02" + b"".join(
    chunk(i % 3, init[i:i + 1]) for i in range(0, 40)))
write("server_stream_fuzz", "half_then_fin", b"\x04" + chunk(0, matrix[:530]))
write("server_stream_fuzz", "flood_paused", b"\x0c" + chunk(0, init * 4, 16))  # 64: the mark
write("server_stream_fuzz", "no_identity", b"\x00" + chunk(0, messages["dead_warn"] + init))

# condition_fuzz: condition texts as the hub and administrators write them.
conditions = {
    "name": "DEVICENAME = 'Station A'",
    "guid": "DEVICEGUID = '3F2504E0-4F89-11D3-9A0C-0305E82C3301'",
    "enabled": "IFENABLE = '1' AND DEVICENAME = 'Tapewright'",
    "quotes": "devicename='O''Brien''s' and ifenable='0'",
    "injection": "DEVICENAME = 'x' OR '1'='1'",
    "blanks": " \tDEVICENAME\r\n=\n'a b'\t",
    "eight": " AND ".join(["IFENABLE = '0'"] * 8),
    "unicode": "DEVICENAME = '\u4e2d\u6587\u7ad9'",
}
for name, text in conditions.items():
    write("condition_fuzz", name, text)

# catalog_fuzz: catalog lines, and formats with their values.
write("catalog_fuzz", "catalog",
      "# comment\nIDS_TITLE\tServer information\n"
      "IDS_LINK\tStation %s (%s) on socket %d\n"
      "IDS_ESC\tline\\none\\ttab\\\\slash\r\n\nIDS_WIDE\t%-10s|%08X|%+5d|%.3s\n")
write("catalog_fuzz", "bad_lines", "no tab here\nlower\tkey\nIDS_X\tend\\\nIDS_Y\t\xff\xfe\n")
write("catalog_fuzz", "formats", "IDS_A\t%d%%%i %u %x %#x %X %5.2d %-3s %hhd %lld %zu\n")

# format_fuzz: the provider's bytes; a few spread ones (literal runs and conversions).
write("format_fuzz", "zeros", b"\x00" * 64)
write("format_fuzz", "mixed", bytes(range(0, 256, 3)) + b"%s %d %-5.3x %%")
write("format_fuzz", "ones", b"\xff" * 64 + b"%08X|%+d|% i|%#x")

# registry_fuzz: see that target (a type byte, a selector byte, then the data).
write("registry_fuzz", "text", b"\x01\x00" + "127.0.0.5".encode("utf-16-le"))
write("registry_fuzz", "dword", b"\x04\x04" + struct.pack("<i", 7))
write("registry_fuzz", "odd", b"\x01\x02" + b"1\x002\x00\x00\x003")
write("registry_fuzz", "long", b"\x01\x01" + "x".encode("utf-16-le") * 300)

# record_json_fuzz: a reader byte (0 record, 1 matrix, 2 satellite parameters), then JSON.
write("record_json_fuzz", "minimal", '\x00{"nCmd": 1}')
write("record_json_fuzz", "record",
      '\x00{"nCmd": 100, "nReserved": -1, "guidDevice": "%s", "guidTask": "%s",'
      ' "nPheCmdType": 1, "matrixPara": {"nMatrixValue1": 3, "portInfo": {"szText1": "port",'
      ' "guidId1": "%s", "nValue1": -2147483648, "szText3": "\\u4e2d"},'
      ' "pointList": {"szText": "A;B;", "nValue": 2}}, "satRecvPara": {"recvInfo":'
      ' {"szText2": "%s"}, "extraInfo": {"nValue": 2147483647}},'
      ' "guidReservedList": ["%s", "%s", "%s", "%s", "%s", "%s"]}'
      % ((STATION, TASK, STATION, "y" * 99) + (TASK,) * 6))
write("record_json_fuzz", "matrix",
      '\x01{"nMatrixValue1": 1, "nMatrixValue2": 2, "portInfo": {"szText2": "in",'
      ' "guidId2": "%s"}}' % STATION)
write("record_json_fuzz", "sat_recv",
      '\x02{"nSatValue1": 5, "recvInfo": {"szText1": "rx", "guidId": "%s", "nValue": 9}}'
      % TASK)
write("record_json_fuzz", "refused", '\x00{"nCmd": 1.5, "unknown": [1, {"a": null}]}')
write("record_json_fuzz", "too_long", '\x02{"extraInfo": {"szText": "%s"}}' % ("z" * 50))

# control_fuzz: a cuts byte, the chunk sizes, then command lines as a control client sends them.
def control(lines, sizes=(255,)):
    return bytes([len(sizes) - 1]) + bytes(sizes) + lines.encode("utf-8")


write("control_fuzz", "status", control("status\n"))
write("control_fuzz", "links", control("links\n"))
write("control_fuzz", "metrics", control("metrics\n"))
write("control_fuzz", "show", control("show\nclear\n"))
write("control_fuzz", "send", control('send {"nCmd": 5, "guidDevice": "%s", "guidTask": "%s"}\n'
                                      % (STATION, TASK)))
write("control_fuzz", "broadcast", control('broadcast {"nCmd": 28, "nPheCmdType": 1}\n'))
write("control_fuzz", "probe", control("probe\n"))
write("control_fuzz", "release", control("release 0\nstatus\n"))
write("control_fuzz", "bad_json", control('send {"nCmd": 5,\nmatrix [1, 2]\nsatrecv {"nSatValue1": "x"}\n'))
write("control_fuzz", "unknown", control("frobnicate now\n  \n\nquit please\n"))
write("control_fuzz", "crlf", control("status\r\nlinks\r\n\r\nquit\r\nprobe\r\n", (0, 2, 6)))
write("control_fuzz", "roles", control(
    "init 0 1\nsetclient 1 {\"serverip\": \"127.0.0.1\", \"clientname\": \"me\"}\nlinks\n"
    "init 1 0\nsetlocalip 127.0.0.9\nbreak 0\nsetlocalip --cancel\nwatch\nvtr {\"nCmd\": 7}\n"
    "init 2 0\n"))
