#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Clients for bench/http_bench.sh that wrk cannot be: stream viewers that
count pictures, requests with Digest credentials timed one by one, idle and
trickling connections held open, and the resident memory of a process.

  http_bench_client.py stream PORT VIEWERS SECONDS [STALLED]
      prints the pictures each viewer got, one number a line
  http_bench_client.py digest PORT PATH COUNT USER PASSWORD HOST
      prints the p99 latency of COUNT requests over one connection, in ms
  http_bench_client.py idle PORT HELD FROM
      holds HELD connections from address FROM (half idle, half trickling)
      and prints the time of one /api/json request from 127.0.0.1, in ms
  http_bench_client.py stall PORT COUNT USER PASSWORD HOST SECONDS
      starts COUNT uploads that declare 16 MiB, sends 64 KiB of each and
      holds them SECONDS
  http_bench_client.py rss PID
      prints the resident memory of PID in KiB
"""
import hashlib
import socket
import sys
import threading
import time


def connect(port, source="", rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


class Reader:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def fill(self):
        data = self.sock.recv(262144)
        if not data:
            raise EOFError
        self.buf += data

    def until(self, mark):
        while mark not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(mark, 1)
        return head

    def exact(self, n):
        while len(self.buf) < n:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


def header(head, name):
    for line in head.split(b"\r\n"):
        k, _, v = line.partition(b":")
        if k.strip().lower() == name.lower():
            return v.strip().decode()
    return ""


def stream(port, viewers, seconds, stalled=0):
    counts = [0] * viewers
    stop = time.monotonic() + seconds
    held = []
    for _ in range(stalled):
        s = connect(port, rcvbuf=2048)
        s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: bench\r\n\r\n")
        held.append(s)

    def view(i):
        s = connect(port)
        s.settimeout(15)
        s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: bench\r\n\r\n")
        r = Reader(s)
        r.until(b"\r\n\r\n")
        try:
            while time.monotonic() < stop:
                part = r.until(b"\r\n\r\n")
                r.exact(int(header(b"\r\n" + part, b"content-length")))
                counts[i] += 1
        except (EOFError, OSError, ValueError):
            pass
        s.close()

    threads = [threading.Thread(target=view, args=(i,)) for i in range(viewers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in held:
        s.close()
    for c in counts:
        print(c)


def challenge(port, path, host):
    s = connect(port)
    s.settimeout(30)
    r = Reader(s)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    head = r.until(b"\r\n\r\n")
    fields = dict(p.strip().split("=", 1) for p in header(head, b"www-authenticate")[len("Digest "):].split(","))
    s.close()  # the challenge closes its connection
    return fields["realm"].strip('"'), fields["nonce"].strip('"')


def authorization(user, password, realm, nonce, method, path, nc):
    ha1 = hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()
    ha2 = hashlib.md5(f"{method}:{path}".encode()).hexdigest()
    cnonce, ncs = f"{nc:016x}", f"{nc:08x}"
    resp = hashlib.md5(f"{ha1}:{nonce}:{ncs}:{cnonce}:auth:{ha2}".encode()).hexdigest()
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{path}", '
            f'response="{resp}", qop=auth, nc={ncs}, cnonce="{cnonce}"')


def stall(port, count, user, password, host, seconds):
    conns = []
    for i in range(count):
        path = f"/upload/model?name=stall{i}.bin&offset=0"
        realm, nonce = challenge(port, path, host)
        auth = authorization(user, password, realm, nonce, "POST", path, 1)
        s = connect(port)
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: {host}\r\nAuthorization: {auth}\r\n"
                  f"Content-Length: {16 << 20}\r\n\r\n".encode() + b"x" * 65536)
        conns.append(s)
    time.sleep(seconds)
    for s in conns:
        s.close()


def digest(port, path, count, user, password, host):
    realm, nonce = challenge(port, path, host)
    s = connect(port)
    s.settimeout(30)
    r = Reader(s)
    times = []
    for nc in range(1, count + 1):
        auth = authorization(user, password, realm, nonce, "GET", path, nc)
        t0 = time.monotonic()
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nAuthorization: {auth}\r\n\r\n".encode())
        head = r.until(b"\r\n\r\n")
        r.exact(int(header(head, b"content-length") or 0))
        times.append(time.monotonic() - t0)
        if b" 200 " not in head.split(b"\r\n")[0]:
            print("refused", file=sys.stderr)
            break
    times.sort()
    print(f"{times[int(len(times) * 0.99) - 1] * 1000:.3f}")


def idle(port, held, source):
    conns = []
    for i in range(held):
        s = connect(port, source)
        if i % 2:
            s.sendall(b"GET /api/json HTTP/1.1\r\nHo")
        conns.append(s)
    time.sleep(0.5)  # let the server take them all
    t0 = time.monotonic()
    s = connect(port)
    s.settimeout(60)
    s.sendall(b"GET /api/json HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
    r = Reader(s)
    head = r.until(b"\r\n\r\n")
    r.exact(int(header(head, b"content-length") or 0))
    print(f"{(time.monotonic() - t0) * 1000:.3f}")
    for c in conns:
        c.close()


def hold(port, held, source, seconds):
    """Holds `held` connections from `source` (half idle, half trickling a
    request) for `seconds`, then closes them; refused ones are not retried."""
    conns = []
    for i in range(held):
        try:
            s = connect(port, source)
            if i % 2:
                s.sendall(b"GET /api/json HTTP/1.1\r\nHo")
            conns.append(s)
        except OSError:
            pass
    time.sleep(seconds)
    for c in conns:
        c.close()


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                print(line.split()[1])


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "stream":
        stream(int(args[0]), int(args[1]), float(args[2]), int(args[3]) if len(args) > 3 else 0)
    elif cmd == "digest":
        digest(int(args[0]), args[1], int(args[2]), args[3], args[4], args[5])
    elif cmd == "idle":
        idle(int(args[0]), int(args[1]), args[2])
    elif cmd == "stall":
        stall(int(args[0]), int(args[1]), args[2], args[3], args[4], float(args[5]))
    elif cmd == "hold":
        hold(int(args[0]), int(args[1]), args[2], float(args[3]))
    elif cmd == "rss":
        rss(int(args[0]))
