"""A stand-in for the sniffer: writes the sample stream (a self-describing
encoding: type definitions, then values) from the byte rules alone and
sends it over the agent's unix socket. Shares no code with the agent.

    peer = SnifferPeer(path)           # connects
    peer.send_samples([{"Query": 5, "Text": b"select 1"}])
    peer.close()
"""
import socket
import struct


def uint(u):
    """Unsigned: one byte below 128, else minus the byte count, then the
    bytes big-endian without leading zeros."""
    if u < 0x80:
        return bytes([u])
    body = u.to_bytes((u.bit_length() + 7) // 8, "big")
    return bytes([256 - len(body)]) + body


def sint(i):
    return uint(i << 1 if i >= 0 else ((~i) << 1) | 1)


def text(b):
    if isinstance(b, str):
        b = b.encode()
    return uint(len(b)) + b


def float64(f):
    bits = struct.unpack("<Q", struct.pack(">d", f))[0]  # the bytes reversed
    return uint(bits)


def message(body):
    return uint(len(body)) + body


def common(name, type_id):
    return b"\x01" + text(name) + b"\x01" + sint(type_id) + b"\x00"


def record_def(type_id, name, fields):
    """A record definition (field 2 of the definition record)."""
    body = b"\x01" + common(name, type_id) + b"\x01" + uint(len(fields))
    for fname, fid in fields:
        body += b"\x01" + text(fname) + b"\x01" + sint(fid) + b"\x00"
    return message(sint(-type_id) + b"\x03" + body + b"\x00" + b"\x00")


UINT, BOOL, INT, FLOAT, BYTES, STRING, INTERFACE = 3, 1, 2, 4, 5, 6, 8

FIELDS = [("Query", UINT), ("Database", STRING), ("User", STRING), ("Origin", STRING),
          ("ApplicationName", STRING), ("Host", UINT), ("Ts", UINT), ("Latency", FLOAT),
          ("Text", BYTES), ("Truncated", BOOL), ("SampleError", STRING),
          ("SampleWarnings", UINT), ("Plan", INTERFACE), ("FailedRules", 67),
          ("ExplainError", 68), ("ConnectionId", STRING), ("Internal", 69),
          ("TextEmptyReason", STRING)]


def definitions():
    out = record_def(65, "QuerySample", FIELDS)
    out += message(sint(-67) + b"\x02" + b"\x01" + common("[]RuleResult", 67) + b"\x01"
                   + sint(66) + b"\x00" + b"\x00")
    out += record_def(66, "RuleResult", [("Id", STRING), ("Message", STRING)])
    out += record_def(68, "ExplainError", [("Code", INT), ("CodeStr", STRING),
                                           ("Message", STRING)])
    out += message(sint(-69) + b"\x04" + b"\x01" + common("map[string][]uint8", 69) + b"\x01"
                   + sint(STRING) + b"\x01" + sint(BYTES) + b"\x00" + b"\x00")
    return out


def sample(rec):
    """One value message; zero fields are not sent."""
    body = sint(65)
    last = -1
    for n, (name, kind) in enumerate(FIELDS):
        v = rec.get(name)
        if not v:
            continue
        body += uint(n - last)
        last = n
        if kind == UINT:
            body += uint(v)
        elif kind == BOOL:
            body += uint(1)
        elif kind == FLOAT:
            body += float64(v)
        elif kind in (BYTES, STRING):
            body += text(v)
        elif name == "Plan":
            value = b"\x00" + text(v)
            body += text("string") + sint(STRING) + uint(len(value)) + value
        else:
            raise ValueError(f"the peer does not send {name}")
    return message(body + b"\x00")


class SnifferPeer:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.defined = False

    def send_samples(self, records):
        data = b"" if self.defined else definitions()
        self.defined = True
        for r in records:
            data += sample(r)
        self.sock.sendall(data)

    def send_raw(self, data):
        self.sock.sendall(data)

    def closed_by_agent(self, timeout=10):
        """True once the agent has closed its end (a read finds the end)."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except (socket.timeout, ConnectionResetError):
            return False

    def close(self):
        self.sock.close()
