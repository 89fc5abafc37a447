#!/usr/bin/env python3
"""The regression run end to end on loopback, with the kit's built programs.

Production traffic is recorded by trellan-proxy -save between trellan and a trellan-listener,
replayed with trellan -file into two small engines of this script (each ACKs what it receives,
rewrites it and sends it on over MLLP, making control IDs of its own; the new one also changes
one field), whose output trellan-listener -save collects. trellan-diff must find exactly that
change, in its lines, its -log and its -junit report (read back with an XML parser). Then two
proxy captures, whose receivers answered differently, are compared with -acks.

Usage: regression_test.py BUILD_DIR
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ET

TIMEOUT = 20  # seconds, for every wait of this test


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def check(cond, text):
    if not cond:
        fail(text)


class Server:
    """A listener or proxy of the kit, on a free loopback port."""

    def __init__(self, build, program, args, workdir, name):
        self.err_path = os.path.join(workdir, name + ".err")
        self.out_path = os.path.join(workdir, name + ".out")
        self.proc = subprocess.Popen(
            [os.path.join(build, program), "-host", "127.0.0.1", "-port", "0"] + args,
            stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        self.port = None
        deadline = TIMEOUT * 10
        for _ in range(deadline):
            text = open(self.err_path, "rb").read().decode(errors="replace")
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", text)
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                break
            select.select([], [], [], 0.1)
        self.stop()
        fail("%s did not start: %s" % (program, open(self.err_path, "rb").read()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def read_frame(sock, buf):
    """One MLLP frame's payload, or None at the end of the stream."""
    while True:
        start = buf.find(b"\x0b")
        end = buf.find(b"\x1c", start + 1) if start >= 0 else -1
        if start >= 0 and end >= 0:
            payload = bytes(buf[start + 1:end])
            del buf[:end + 1]
            if buf[:1] == b"\r":
                del buf[:1]
            return payload
        data = sock.recv(65536)
        if not data:
            return None
        buf += data


def fields(segment):
    return segment.split(b"|")


def ack_for(message, code):
    msh = fields(message.split(b"\r")[0])
    return (b"MSH|^~\\&|ENGINE|HOSP|" + msh[2] + b"|" + msh[3] + b"|20260101000000||ACK|A" +
            msh[9] + b"|P|2.5\rMSA|" + code + b"|" + msh[9] + b"\r")


class Engine:
    """An interface engine in miniature: ACKs each message, rewrites it with `transform`, gives
    it a control ID of its own and sends it on to the collector at `to_port`."""

    def __init__(self, name, to_port, transform):
        self.name = name.encode()
        self.to_port = to_port
        self.transform = transform
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.05)  # so that the serving thread sees `stopping` soon
        self.stopping = False
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.errors = []
        self.out = socket.create_connection(("127.0.0.1", to_port), timeout=TIMEOUT)
        self.out_buf = bytearray()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            while not self.stopping:
                try:
                    conn, _ = self.sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                conn.settimeout(TIMEOUT)
                buf = bytearray()
                while True:
                    message = read_frame(conn, buf)
                    if message is None:
                        break
                    self.count += 1
                    segments = [s for s in message.replace(b"\n", b"\r").split(b"\r") if s]
                    out = []
                    for seg in segments:
                        f = fields(seg)
                        if f[0] == b"MSH":
                            f[2] = self.name  # MSH-3: the sending application
                            f[9] = self.name + b"%05d" % self.count  # MSH-10: its own IDs
                            f[6] = b"2026%010d" % self.count  # MSH-7: its own time
                        f = self.transform(f)
                        out.append(b"|".join(f))
                    forwarded = b"\r".join(out) + b"\r"
                    self.out.sendall(b"\x0b" + forwarded + b"\x1c\r")
                    if read_frame(self.out, self.out_buf) is None:
                        self.errors.append("the collector hung up")
                        return
                    conn.sendall(b"\x0b" + ack_for(message, b"AA") + b"\x1c\r")
                conn.close()
        except Exception as e:  # the test fails on it below
            self.errors.append(repr(e))

    def close(self):
        self.stopping = True
        self.thread.join(TIMEOUT)
        self.sock.close()
        self.out.close()


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=TIMEOUT, **kw)


def message(i, mrn, name, sex):
    return ("MSH|^~\\&|ADT|HOSP|LAB|HOSP|2026010112%04d||ADT^A0%d|PROD%04d|P|2.5\r"
            "EVN|A01|20260101120000\r"
            "PID|1||%s^^^HOSP^MR||%s||19700101|%s\r"
            "PV1|1|I|W%d^R1^B1\r" % (i, 1 + i % 3, i, mrn, name, sex, i % 4))


def main():
    build = sys.argv[1]
    work = tempfile.mkdtemp(prefix="trellan-diff-regression.")
    servers, engines = [], []
    try:
        exe = lambda p: os.path.join(build, p)
        # 1. Production: trellan -> trellan-proxy -save -> trellan-listener.
        production = Server(build, "trellan-listener", [], work, "production")
        servers.append(production)
        proxy = Server(build, "trellan-proxy",
                       ["-to", "127.0.0.1:%d" % production.port, "-save",
                        os.path.join(work, "prod.hl7")], work, "proxy")
        servers.append(proxy)
        traffic = "".join(message(i, "MRN%03d" % i, "DOE%d^JOHN" % i, "MF"[i % 2])
                          for i in range(1, 13))
        with open(os.path.join(work, "traffic.hl7"), "w") as f:
            f.write(traffic)
        r = run([exe("trellan"), "-host", "127.0.0.1", "-port", str(proxy.port), "-rate", "100",
                 "-file", os.path.join(work, "traffic.hl7")])
        check(r.returncode == 0, "sending production traffic: %s" % r.stderr)
        proxy.stop()

        # 2. The two engines and their collectors.
        old_out, new_out = os.path.join(work, "old-out.hl7"), os.path.join(work, "new-out.hl7")
        old_collector = Server(build, "trellan-listener", ["-save", old_out], work, "old-coll")
        new_collector = Server(build, "trellan-listener", ["-save", new_out], work, "new-coll")
        servers += [old_collector, new_collector]

        def old_transform(f):
            return f

        def new_transform(f):
            # The new engine writes the patient's sex in lower case: one field changed.
            if f[0] == b"PID" and len(f) > 8:
                f[8] = f[8].lower()
            return f

        old_engine = Engine("OLDENG", old_collector.port, old_transform)
        new_engine = Engine("NEWENG", new_collector.port, new_transform)
        engines += [old_engine, new_engine]

        # 3. Replay the recording into both, keeping the control IDs.
        for engine in (old_engine, new_engine):
            r = run([exe("trellan"), "-host", "127.0.0.1", "-port", str(engine.port), "-rate",
                     "100", "-file", os.path.join(work, "prod.hl7")])
            check(r.returncode == 0, "replaying into %s: %s" % (engine.name, r.stderr))
        for engine in engines:
            engine.close()
            check(not engine.errors, "engine %s: %s" % (engine.name, engine.errors))
            check(engine.count == 12, "engine %s got %d messages" % (engine.name, engine.count))
        old_collector.stop()
        new_collector.stop()

        # 4. The diff: engines make their own control IDs, so pair by patient and type.
        log, junit = os.path.join(work, "diff.jsonl"), os.path.join(work, "diff.xml")
        r = run([exe("trellan-diff"), "-key", "PID-3.1,MSH-9", "-ignore", "MSH-10", "-ignore",
                 "MSH-3", "-v", "-log", log, "-junit", junit, old_out, new_out])
        out = r.stdout.decode()
        check(r.returncode == 1, "diff status %d: %s %s" % (r.returncode, out, r.stderr))
        lines = out.splitlines()
        diff_lines = [l for l in lines if l.startswith("DIFF")]
        check(len(diff_lines) == 12, "expected 12 DIFF lines: %s" % out)
        for l in diff_lines:
            check(re.fullmatch(r"DIFF  MRN\d{3},ADT\^A0\d  ADT\^A0\d  1 field: PID-8", l),
                  "unexpected line %r" % l)
        check(not any(l.startswith(("MISSING", "EXTRA")) for l in lines), out)
        check('  PID-8  "M" -> "m"' in lines and '  PID-8  "F" -> "f"' in lines, out)
        err = r.stderr.decode()
        check(err.startswith("12 pairs: 0 identical, 12 different; 0 missing, 0 extra\n"
                             "differences by path: PID-8 12\n"), err)

        records = [json.loads(l) for l in open(log, encoding="utf-8")]
        check(len(records) == 12, "log records: %d" % len(records))
        for rec in records:
            check(rec["result"] == "different", rec)
            check(list(rec["key"]) == ["PID-3.1", "MSH-9"], rec)
            check([d["path"] for d in rec["differences"]] == ["PID-8"], rec)
            d = rec["differences"][0]
            check(d["candidate"] == d["baseline"].lower(), rec)
            check(isinstance(rec["baseline_offset"], int), rec)

        root = ET.parse(junit).getroot()
        check(root.tag == "testsuites", root.tag)
        check(root.get("tests") == "12" and root.get("failures") == "12", root.attrib)
        suites = root.findall("testsuite")
        check(sorted(s.get("name") for s in suites) == ["ADT^A01", "ADT^A02", "ADT^A03"],
              [s.get("name") for s in suites])
        for s in suites:
            cases = s.findall("testcase")
            check(len(cases) == int(s.get("tests")) == 4, s.attrib)
            for c in cases:
                f = c.find("failure")
                check(f is not None and f.get("message") == "1 field: PID-8", c.attrib)
                check(f.text.startswith("PID-8  "), f.text)

        # The old engine's output against itself: nothing differs.
        r = run([exe("trellan-diff"), "-key", "PID-3.1,MSH-9", old_out, old_out])
        check(r.returncode == 0 and r.stdout == b"", r)

        # 5. Two proxy captures (both directions), the second receiver refusing one patient.
        captures = []
        for name, rule in (("cap-old", []), ("cap-new", ["-rule", "PID-3.1=MRN004:AR:no"])):
            receiver = Server(build, "trellan-listener", rule, work, name + "-rcv")
            servers.append(receiver)
            path = os.path.join(work, name + ".hl7")
            p = Server(build, "trellan-proxy",
                       ["-to", "127.0.0.1:%d" % receiver.port, "-save", path], work, name)
            servers.append(p)
            r = run([exe("trellan"), "-host", "127.0.0.1", "-port", str(p.port), "-rate", "100",
                     "-file", os.path.join(work, "traffic.hl7")])
            check(r.returncode in (0, 1), "sending to %s: %s" % (name, r.stderr))
            p.stop()
            receiver.stop()
            captures.append(path)
        r = run([exe("trellan-diff"), "-acks", "-v"] + captures)
        out = r.stdout.decode()
        check(r.returncode == 1, "acks diff status %d: %s %s" % (r.returncode, out, r.stderr))
        check(out.startswith('DIFF  PROD0004  ADT^A02  3 fields: ACK:MSA-1, ACK:MSA-3, ACK:ERR\n'
                             '  ACK:MSA-1  "AA" -> "AR"\n'
                             '  ACK:MSA-3  "" -> "no"\n'
                             '  ACK:ERR  only in candidate: "ERR|') and out.count("\n") == 4, out)
        r = run([exe("trellan-diff")] + captures)
        check(r.returncode == 0 and r.stdout == b"", "without -acks: %s" % r.stdout)
    finally:
        for e in engines:
            try:
                e.close()
            except Exception:
                pass
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
