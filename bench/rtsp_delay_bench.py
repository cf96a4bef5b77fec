#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""RTSP delay against /api/stream's (not a test).

A simulated board with the demo detector; in one run, one viewer of
/api/stream (multipart JPEG over HTTP) and one ffmpeg client of the RTSP
server (RTP/TCP, low-delay flags, pictures copied to a pipe) receive the
same pictures. Each picture is recognised in both by its entropy-coded scan
data (RTP/JPEG rebuilds the headers, not the scan), and the difference of
its arrival times is the delay RTSP adds over /api/stream. Reported: the
median and 90th percentile of that difference, beside the frame interval.

Usage: bench/rtsp_delay_bench.py BUILD_DIR [SECONDS]
"""
import hashlib
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def scan_key(jpeg):
    """A hash of the scan data: from after the SOS header to the EOI."""
    i = jpeg.find(b"\xff\xda")
    if i < 0:
        return None
    length = int.from_bytes(jpeg[i + 2:i + 4], "big")
    end = jpeg.rfind(b"\xff\xd9")
    return hashlib.sha1(jpeg[i + 2 + length:end]).hexdigest()


def http_viewer(port, arrivals, stop):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: bench\r\n\r\n")
    buf = b""
    while not stop.is_set():
        data = s.recv(65536)
        if not data:
            break
        buf += data
        while True:
            m = re.search(rb"Content-Length: (\d+)\r\n\r\n", buf)
            if not m or len(buf) < m.end() + int(m.group(1)):
                break
            jpeg = buf[m.end():m.end() + int(m.group(1))]
            arrivals.setdefault(scan_key(jpeg), time.monotonic())
            buf = buf[m.end() + int(m.group(1)):]
    s.close()


def rtsp_viewer(url, arrivals, stop):
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                          "-probesize", "32", "-analyzeduration", "0", "-rtsp_transport", "tcp", "-i", url,
                          "-c", "copy", "-flush_packets", "1", "-f", "image2pipe", "-"], stdout=subprocess.PIPE)
    buf = b""
    while not stop.is_set():
        data = p.stdout.read1(65536)
        if not data:
            break
        buf += data
        while True:
            start = buf.find(b"\xff\xd8")
            end = buf.find(b"\xff\xd9", start + 2)
            if start < 0 or end < 0:
                break
            arrivals.setdefault(scan_key(buf[start:end + 2]), time.monotonic())
            buf = buf[end + 2:]
    p.kill()
    p.wait()


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    http_port, rtsp_port = free_port(), free_port()
    root = tempfile.mkdtemp(prefix="rtsp-delay-")
    env = dict(os.environ, VISIOND_RTSP_PORT=str(rtsp_port), VISIOND_DISCOVERY_PORT=str(free_port()))
    board = subprocess.Popen([os.path.join(build, "tools/simboard/simboard"), "--demo", "--port", str(http_port),
                              "--root", os.path.join(root, "root")], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    password = None  # a new board root has a secret of its own: simboard prints the login
    for line in board.stdout:
        m = re.search(r'with the default password "([^"]*)"', line)
        if m:
            password = m.group(1)
            break
    threading.Thread(target=lambda: [None for _ in board.stdout], daemon=True).start()
    time.sleep(2)
    http_arrivals, rtsp_arrivals = {}, {}
    stop = threading.Event()
    threads = [threading.Thread(target=http_viewer, args=(http_port, http_arrivals, stop)),
               threading.Thread(target=rtsp_viewer, args=(f"rtsp://brenvoli:{password}@127.0.0.1:{rtsp_port}/live",
                                                         rtsp_arrivals, stop))]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(timeout=10)
    board.send_signal(2)
    board.wait(timeout=20)
    common = [k for k in rtsp_arrivals if k in http_arrivals and k]
    diffs = sorted((rtsp_arrivals[k] - http_arrivals[k]) * 1000 for k in common)
    times = sorted(http_arrivals.values())
    interval = statistics.median(b - a for a, b in zip(times, times[1:])) * 1000
    print(f"pictures: /api/stream {len(http_arrivals)}, RTSP {len(rtsp_arrivals)}, in both {len(common)}")
    print(f"frame interval: {interval:.1f} ms")
    print(f"RTSP arrival minus /api/stream arrival: median {statistics.median(diffs):.1f} ms, "
          f"90th percentile {diffs[int(len(diffs) * 0.9)]:.1f} ms, min {diffs[0]:.1f} ms, max {diffs[-1]:.1f} ms")
    print(f"target: median at most {interval + 10:.1f} ms (one frame plus 10 ms)")


if __name__ == "__main__":
    main()
