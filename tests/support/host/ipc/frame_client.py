#!/usr/bin/env python3
"""An independent client of the provider channel's framing, for tests.

usage: frame_client.py SOCKET request KIND:ID:PAYLOAD ...   sends all, prints each reply as
                                                            "reply ID KIND PAYLOAD" in arrival order
       frame_client.py SOCKET length N                      sends only a header announcing N bytes
Prints "closed" when the provider closes the connection first, "refused" when connecting fails.
"""
import socket
import struct
import sys

HEADER = struct.Struct(">IBQ")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def main():
    path, mode = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(30)
    try:
        sock.connect(path)
    except OSError:
        print("refused", flush=True)
        return 0
    expected = set()
    try:
        if mode == "length":
            sock.sendall(HEADER.pack(int(sys.argv[3]), 1, 1))
        else:
            for spec in sys.argv[3:]:
                kind, ident, payload = spec.split(":", 2)
                body = payload.encode()
                sock.sendall(HEADER.pack(len(body), int(kind), int(ident)) + body)
                expected.add(int(ident))
    except (BrokenPipeError, ConnectionResetError):
        print("closed", flush=True)
        return 0
    while True:
        header = read_exact(sock, HEADER.size)
        if header is None:
            print("closed", flush=True)
            return 0
        length, kind, ident = HEADER.unpack(header)
        body = read_exact(sock, length)
        if body is None:
            print("closed", flush=True)
            return 0
        print("reply %d %d %s" % (ident, kind, body.decode()), flush=True)
        expected.discard(ident)
        if mode == "request" and not expected:
            return 0


sys.exit(main())
