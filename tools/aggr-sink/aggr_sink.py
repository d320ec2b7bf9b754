#!/usr/bin/env python3
"""A stand-in for the local aggregator: receives what the agent sends and
prints it as readable metric lines.

It listens on a unix stream socket (binary frames back to back) and on a UDP
port (one binary frame per datagram, or text lines). Frames are decoded here
from the wire layout, independently of the agent's encoder:

  frame:  u16 total length | u16 count N | u64 host | u32 timestamp | N records
  record: f64 value | u8 type letter | u8 name length L | L name bytes
  (all big-endian)

Each observation is printed as "host ts name value type" on standard output.
"""
import argparse
import os
import socket
import struct
import sys
import threading

HEADER = struct.Struct(">HHQI")
RECORD = struct.Struct(">dBB")


class FrameError(ValueError):
    pass


def decode_frame(buf):
    """Decodes one frame; returns (observations, bytes used)."""
    if len(buf) < HEADER.size:
        raise FrameError("short header")
    total, count, host, ts = HEADER.unpack_from(buf)
    if total < HEADER.size or total > len(buf):
        raise FrameError(f"bad total length {total} for {len(buf)} bytes")
    pos, out = HEADER.size, []
    for _ in range(count):
        if pos + RECORD.size > total:
            raise FrameError("record past frame end")
        value, kind, nlen = RECORD.unpack_from(buf, pos)
        pos += RECORD.size
        if pos + nlen > total:
            raise FrameError("name past frame end")
        name = bytes(buf[pos:pos + nlen]).decode("utf-8", "replace")
        pos += nlen
        out.append({"host": host, "ts": ts, "name": name, "value": value, "type": chr(kind)})
    if pos != total:
        raise FrameError(f"frame length {total} but records end at {pos}")
    return out, total


def decode_stream(buf):
    """Decodes the complete frames at the start of `buf`; returns
    (observations, bytes consumed)."""
    out, used = [], 0
    while len(buf) - used >= 2:
        total = struct.unpack_from(">H", buf, used)[0]
        if len(buf) - used < total:
            break
        obs, n = decode_frame(memoryview(buf)[used:used + total])
        out.extend(obs)
        used += n
    return out, used


def decode_text_datagram(data):
    """Text lines: "[host ]name value type", value of a timer with "us"."""
    out = []
    for line in data.decode().split("\n"):
        if not line:
            continue
        parts = line.split(" ")
        host = int(parts[0]) if len(parts) == 4 else 0
        name, raw, kind = parts[-3], parts[-2], parts[-1]
        value = float(raw[:-2]) * 1000 if kind == "t" else float(raw)
        out.append({"host": host, "ts": None, "name": name, "value": value, "type": kind,
                    "raw": raw})
    return out


def decode_datagram(data):
    """A datagram is one binary frame when its length field says so."""
    if len(data) >= HEADER.size and struct.unpack_from(">H", data)[0] == len(data):
        try:
            return decode_frame(data)[0]
        except FrameError:
            pass
    return decode_text_datagram(data)


class Sink:
    """Collects observations from a unix socket and a UDP port."""

    def __init__(self, unix_path=None, udp_port=None, on_observations=None):
        self.lock = threading.Lock()
        self.observations = []
        self.frames = 0
        self.on_observations = on_observations
        self.unix_path = unix_path
        self.udp_port = None
        self._socks = []
        self._conns = []
        if unix_path:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            if os.path.exists(unix_path):
                os.unlink(unix_path)
            s.bind(unix_path)
            s.listen(8)
            self._socks.append(s)
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()
        if udp_port is not None:
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.1", udp_port))
            self.udp_port = u.getsockname()[1]
            self._socks.append(u)
            threading.Thread(target=self._udp, args=(u,), daemon=True).start()

    def _add(self, obs, frames=1):
        with self.lock:
            self.observations.extend(obs)
            self.frames += frames
        if self.on_observations:
            self.on_observations(obs)

    def _accept(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            with self.lock:
                self._conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        buf = bytearray()
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                buf.extend(data)
                obs, used = decode_stream(buf)
                if used:
                    del buf[:used]
                    self._add(obs)

    def _udp(self, u):
        while True:
            try:
                data = u.recv(65536)
            except OSError:
                return
            self._add(decode_datagram(data))

    def snapshot(self):
        with self.lock:
            return list(self.observations)

    def close(self):
        """Stops listening and drops every accepted connection, as an
        aggregator that goes away does."""
        with self.lock:
            conns, self._conns = self._conns, []
        for s in self._socks:
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes the thread blocked on it
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.unix_path and os.path.exists(self.unix_path):
            os.unlink(self.unix_path)


def main(argv=None):
    ap = argparse.ArgumentParser(description="print what the agent sends to the aggregator")
    ap.add_argument("--unix", help="unix stream socket path to listen on")
    ap.add_argument("--udp-port", type=int, help="UDP port on 127.0.0.1 (0 = any free)")
    args = ap.parse_args(argv)

    def show(obs):
        for o in obs:
            print(f"{o['host']} {o['ts']} {o['name']} {o['value']:.17g} {o['type']}", flush=True)

    sink = Sink(args.unix, args.udp_port, show)
    print(f"listening unix={args.unix} udp={sink.udp_port}", file=sys.stderr, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    sink.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
