#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A fleet of simulated boards publishing to one MQTT broker.

Starts Debian's mosquitto on a free loopback port, then N boards (visiond on
board roots of their own, each with its own serial, web port and serial
line), each running the demo detector and publishing to the broker. One
subscriber counts, per board, the results it receives. After the run each
board's program is stopped and its counts are read: frames processed (the
frame loop's per-frame lines), results the publisher handed to the broker,
results dropped from its queue; the loss is what the broker never delivered
to the subscriber. Also the broker's CPU time over the run.

With --ha the boards also publish what Home Assistant reads (discovery on,
snapshots on with --snapshot-interval, the detected/count states and the
events); their messages are counted too, and a picture must decode as a
JPEG (its start and end markers).

Usage: bench/mqtt_fleet.py [--build DIR] [--boards 20] [--seconds 30] [--fps 15] [--rate R]
                           [--ha] [--snapshot-interval S]
Not a test: it prints figures and always stops what it started.
"""
import argparse
import json
import os
import pty
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFIX = "fleet"
WEB_USER, WEB_PASSWORD = "brenvoli", "845271"
START_TIMEOUT_S = 60
SETTLE_S = 3  # after the programs stop, for the last messages in flight


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Board:
    def __init__(self, index, work, build, broker_port, fps, rate, ha, snapshot_interval):
        self.serial = "f1ee7000000000%02x" % index
        self.root = os.path.join(work, "board-%02d" % index)
        self.port = free_port()
        shutil.copytree(os.path.join(TOP, "board/rootfs"), self.root, symlinks=True)
        cpuinfo = os.path.join(self.root, "proc/cpuinfo")
        with open(cpuinfo) as f:
            lines = [("Serial\t\t: " + self.serial) if l.startswith("Serial") else l for l in f.read().splitlines()]
        with open(cpuinfo, "w") as f:
            f.write("\n".join(lines) + "\n")
        model = os.path.join(self.root, "userdata/model")
        os.makedirs(model)
        os.makedirs(os.path.join(self.root, "userdata/firmware"))
        for name in ("yolov5.rknn", "labels.txt"):
            shutil.copy(os.path.join(TOP, "board/models", name), model)
        with open(os.path.join(self.root, "userdata/mqtt.json"), "w") as f:
            settings = {"enabled": True, "host": "127.0.0.1", "port": broker_port, "prefix": PREFIX}
            if rate:
                settings["rate"] = rate
            if ha:
                settings.update(discovery=True, snapshot=True, snapshot_interval=snapshot_interval)
            else:
                settings.update(snapshot=False)
            json.dump(settings, f)
        # The serial line: a pseudo-terminal whose other end is drained here.
        self.master, slave = pty.openpty()
        os.symlink(os.ttyname(slave), os.path.join(self.root, "dev/ttyS3"))
        self.slave = slave
        threading.Thread(target=self._drain, daemon=True).start()
        env = {k: v for k, v in os.environ.items() if not k.startswith("VISIOND_")}
        env.update(VISIOND_ROOT=self.root, VISIOND_HTTP_PORT=str(self.port), VISIOND_SIM_FPS=str(fps))
        self.out = open(os.path.join(self.root, "visiond.out"), "w")
        self.proc = subprocess.Popen([os.path.join(build, "service/visiond"), "1"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)

    def _drain(self):
        try:
            while os.read(self.master, 4096):
                pass
        except OSError:
            pass

    def _opener(self):
        mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        mgr.add_password(None, "http://127.0.0.1:%d/" % self.port, WEB_USER, WEB_PASSWORD)
        return urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(mgr))

    def get(self, path):
        with self._opener().open("http://127.0.0.1:%d%s" % (self.port, path), timeout=30) as r:
            return r.read().decode()

    def frames(self):
        with open(os.path.join(self.root, "visiond.out"), errors="replace") as f:
            return sum(1 for line in f if line.rstrip().endswith(", fps"))

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.out.close()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--boards", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--rate", type=float, default=None, help="the boards' rate setting (default: theirs, 15)")
    ap.add_argument("--ha", action="store_true", help="discovery, snapshots, states and events on")
    ap.add_argument("--snapshot-interval", type=float, default=10)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="visiond-fleet-")
    os.chmod(work, 0o755)
    broker_port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % broker_port)
    broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(work, "broker.log"), "w"))
    boards, sub = [], None
    try:
        wait_for(lambda: accepts(broker_port), START_TIMEOUT_S, "the broker")
        sub_out = open(os.path.join(work, "received.txt"), "w")
        # Topic and length only: a picture's bytes would break the lines.
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-t", PREFIX + "/#",
                                "-t", "homeassistant/#", "-F", "%t %l"], stdout=sub_out)
        pictures_out = os.path.join(work, "pictures.bin")
        pictures = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-t",
                                     PREFIX + "/+/snapshot", "-F", "%l %p", "-N"], stdout=open(pictures_out, "wb"))
        time.sleep(1)
        for i in range(args.boards):
            boards.append(Board(i + 1, work, args.build, broker_port, args.fps, args.rate, args.ha,
                                args.snapshot_interval))

        def all_connected():
            try:
                return all(json.loads(b.get("/system/mqtt"))["state"]["connected"] for b in boards)
            except Exception:
                return False

        wait_for(all_connected, START_TIMEOUT_S, "every board's connection")
        cpu0, t0 = cpu_seconds(broker.pid), time.time()
        time.sleep(args.seconds)
        cpu1, t1 = cpu_seconds(broker.pid), time.time()
        for b in boards:
            b.get("/program/stop")
        time.sleep(SETTLE_S)
        counts, kinds = {}, {}
        with open(os.path.join(work, "received.txt"), errors="replace") as f:
            for line in f:
                topic = line.split(" ", 1)[0]
                parts = topic.split("/")
                if parts[0] == PREFIX and len(parts) == 3 and parts[2] == "result":
                    counts[parts[1]] = counts.get(parts[1], 0) + 1
                kind = "discovery" if parts[0] == "homeassistant" else (parts[2] if len(parts) >= 3 else "?")
                if kind == "label":
                    kind = "label/" + parts[-1]
                kinds[kind] = kinds.get(kind, 0) + 1
        pictures.terminate()
        pictures.wait()
        good = bad = 0
        with open(pictures_out, "rb") as f:
            data = f.read()
        at = 0
        while at < len(data):
            sp = data.find(b" ", at)
            if sp < 0:
                break
            n = int(data[at:sp])
            jpeg = data[sp + 1:sp + 1 + n]
            at = sp + 1 + n
            if len(jpeg) == n and jpeg[:2] == b"\xff\xd8" and jpeg[-2:] == b"\xff\xd9":
                good += 1
            elif n:
                bad += 1

        print("%-18s %8s %10s %8s %9s %6s" % ("board", "frames", "published", "dropped", "received", "loss"))
        total = dict(frames=0, published=0, dropped=0, received=0)
        for b in boards:
            st = json.loads(b.get("/system/mqtt"))["state"]
            row = dict(frames=b.frames(), published=st["published"], dropped=st["dropped"],
                       received=counts.get(b.serial, 0))
            for k in total:
                total[k] += row[k]
            print("%-18s %8d %10d %8d %9d %6d" % (b.serial, row["frames"], row["published"], row["dropped"],
                                                   row["received"], row["published"] - row["received"]))
        print("%-18s %8d %10d %8d %9d %6d" % ("all", total["frames"], total["published"], total["dropped"],
                                               total["received"], total["published"] - total["received"]))
        print("boards %d, %.0f s at %d fps; results received / frames processed: %.4f" %
              (len(boards), args.seconds, args.fps, total["received"] / max(1, total["frames"])))
        print("messages by kind: " + ", ".join("%s %d" % kv for kv in sorted(kinds.items())))
        print("pictures: %d whole JPEGs, %d broken" % (good, bad))
        print("broker CPU: %.2f s over %.1f s = %.1f%% of one core" %
              (cpu1 - cpu0, t1 - t0, 100 * (cpu1 - cpu0) / (t1 - t0)))
        return 0
    finally:
        for b in boards:
            b.stop()
        if sub:
            sub.terminate()
            sub.wait()
        broker.terminate()
        try:
            broker.wait(timeout=10)
        except subprocess.TimeoutExpired:
            broker.kill()
        if not os.environ.get("VISIOND_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
