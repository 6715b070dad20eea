#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the protocol's real
frames: Modbus RTU read, write and exception replies of the identification
slave, CPU-1 bootloader replies with a stuffed DLE, and Modbus TCP replies.
Run from anywhere; the files land in corpus/<target>/ beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SLAVE = 0x17  # the unit's identification slave
DLE, STX, ETX = 0x10, 0x02, 0x03


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])  # low byte first on the wire


def rtu(*body):
    b = bytes(body)
    return b + crc16(b)


def blocks(*parts):
    """Each part as one block the receive thread delivers."""
    out = b""
    for p in parts:
        out += bytes([len(p)]) + p
    return out


def bl_reply(header, data):
    """A bootloader reply: DLE STX, two header bytes, data, checksum, DLE ETX."""
    payload = bytes(header) + bytes(data)
    payload += bytes([(0x100 - sum(payload)) & 0xFF])
    stuffed = b"".join(bytes([b, b]) if b == DLE else bytes([b]) for b in payload)
    return bytes([DLE, STX]) + stuffed + bytes([DLE, ETX])


READ2 = rtu(SLAVE, 3, 4, 0x00, 0x01, 0x10, 0x02)   # two registers
WRITE_ECHO = rtu(SLAVE, 6, 0x00, 0x10, 0x12, 0x34)
EXCEPTION = rtu(SLAVE, 0x83, 0x02)
MODEL = bl_reply([0, 2], [0x17, 0xB4])           # model 6068
IDENTITY = bl_reply([8, 4], [0x10, 0x03, 0x00, 0xC8])  # DLE in the data


def condition(start, startmode, end, endmode, minpre, minmid, minpost):
    return (bytes([len(start), startmode]) + bytes(start) + bytes([len(end), endmode]) + bytes(end)
            + bytes([minpre, minmid, minpost]))


def copy_request(bufsize, pre, mid, post):
    return struct.pack(">Hiii", bufsize, pre, mid, post)


MODBUS_SET = (bytes([2]) + condition([SLAVE], 0, [3], 0, 0, 1, 2 * 2 + 4)
              + condition([SLAVE], 0, [0x83], 0, 0, 1, 4))
BOOT_SET = bytes([1]) + condition([DLE, STX], 1, [DLE, ETX], 1, 0, 1, 0)
RING_16384 = 6 << 1  # flags: ring size index in bits 1-3
RING_16 = 3 << 1

SEEDS = {
    "rx_condition_fuzz": {
        "modbus_read": bytes([RING_16384]) + MODBUS_SET + copy_request(16384, 0, -1, -1) + blocks(READ2),
        "modbus_exception_split": bytes([RING_16384]) + MODBUS_SET + copy_request(16, 0, -1, -1)
        + blocks(EXCEPTION[:2], EXCEPTION[2:]),
        "modbus_overflowing_ring": bytes([RING_16]) + MODBUS_SET + copy_request(16, 0, -1, -1)
        + blocks(b"\x00" * 12 + READ2),
        "bootloader_after_noise": bytes([RING_16384]) + BOOT_SET + copy_request(200, 1, -1, -1)
        + blocks(b"\xff\x10" + IDENTITY),
        "streaming_two_replies": bytes([RING_16384 | 1]) + MODBUS_SET + copy_request(64, 0, -1, -1)
        + blocks(READ2 + EXCEPTION),
    },
    "modbus_read_fuzz": {
        # count, room, ring index (16384), slave, function, blocks
        "read_two": bytes([2, 2, 3, SLAVE, 3]) + blocks(READ2),
        "read_two_split": bytes([2, 2, 3, SLAVE, 3]) + blocks(READ2[:3], READ2[3:]),
        "exception": bytes([2, 2, 3, SLAVE, 3]) + blocks(EXCEPTION),
        "garbage_led": bytes([2, 4, 3, SLAVE, 3]) + blocks(b"\x00\xff" + READ2),
        "bad_crc": bytes([2, 2, 3, SLAVE, 3]) + blocks(READ2[:-1] + bytes([READ2[-1] ^ 1])),
        "short_ring": bytes([2, 2, 0, SLAVE, 3]) + blocks(b"\x01" * 10 + READ2),
    },
    "bootloader_reply_fuzz": {
        # ring index (16384), command, reply size, blocks
        "model": bytes([2, 0, 2]) + blocks(MODEL),
        "identity_stuffed": bytes([2, 8, 4]) + blocks(IDENTITY),
        "identity_split_at_dle": bytes([2, 8, 4]) + blocks(IDENTITY[:4], IDENTITY[4:]),
        "noise_then_model": bytes([2, 0, 2]) + blocks(b"\x10\x10\x02\x55" + MODEL),
        "small_ring": bytes([0, 0, 2]) + blocks(MODEL),
    },
    "modbus_tcp_fuzz": {
        # transaction, function, registers read, room, exact flag, reply
        "read_two": struct.pack(">HBBBB", 1, 3, 2, 2, 1)
        + bytes([0, 1, 0, 0, 0, 7, SLAVE, 3, 4, 0, 1, 0, 2]),
        "exception": struct.pack(">HBBBB", 1, 3, 2, 2, 1) + bytes([0, 1, 0, 0, 0, 3, SLAVE, 0x83, 2]),
        "write_echo": struct.pack(">HBBBB", 7, 6, 0, 0, 1) + bytes([0, 7, 0, 0, 0, 6, SLAVE, 6, 0, 0x10, 0x12, 0x34]),
        "wrong_transaction": struct.pack(">HBBBB", 2, 3, 1, 1, 0) + bytes([0, 1, 0, 0, 0, 5, SLAVE, 3, 2, 0, 1]),
    },
}

for target, seeds in SEEDS.items():
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
