#!/usr/bin/python3
"""trellan against a listener that the team did not write (python-hl7's asyncio MLLP server,
with the handler in hl7_peer.py), and the team's listener against python-hl7's sender.

For each run it checks what reached the listener (the exact bytes between VT and FS CR, and on
which connection), the result lines, the standard error and the exit status.

Usage: interop.py --build DIR   (DIR holds the trellan binary, and trellan-listener if built)
Exit status: 0 all checks passed, 1 a check failed, 77 python-hl7 is missing.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

try:
    import hl7  # noqa: F401  (only to know that the peer can run)
except ImportError:
    print("SKIP: python3-hl7 is not installed for /usr/bin/python3 (apt-get install python3-hl7)")
    sys.exit(77)

sys.dont_write_bytecode = True  # keep the source tree clean
from peers import (CODE_TEXT, HERE, PYTHON, Failures, Listener, msh_field, parse_result_line,
                   read_records, result_line, run_trellan, summary_line)

# Each sample type: its MSH-9 and the names of its segments.
SAMPLES = {
    "ADT^A01": ("ADT^A01^ADT_A01", ["MSH", "EVN", "PID", "PV1"]),
    "ADT^A04": ("ADT^A04^ADT_A01", ["MSH", "EVN", "PID", "PV1"]),
    "ADT^A08": ("ADT^A08^ADT_A01", ["MSH", "EVN", "PID", "PV1"]),
    "ORU^R01": ("ORU^R01^ORU_R01", ["MSH", "PID", "OBR", "OBX"]),
}
ERR_TEXT = "207 Application internal error"
SEGMENT_NAME = re.compile(rb"^[A-Z][A-Z0-9]{2}(\||$)")


class Interop:
    def __init__(self, trellan, listener, work, proxy=None):
        self.trellan = trellan
        self.listener = listener
        self.proxy = proxy
        self.work = work
        self.peers = 0
        self.f = Failures()

    def peer(self, codes, err=False, lifetime=120, extra=()):
        self.peers += 1
        record = os.path.join(self.work, "peer%d.jsonl" % self.peers)
        argv = [PYTHON, os.path.join(HERE, "hl7_peer.py"), "--record", record,
                "--codes", codes, "--lifetime", str(lifetime)]
        if err:
            argv.append("--err")
        return Listener(argv + list(extra)), record

    def send(self, port, args, stdin=None):
        return run_trellan(self.trellan, args + ["-host", "127.0.0.1", "-port", str(port),
                                                 "-timeout", "5s"], stdin=stdin)

    def check_wellformed(self, data, what):
        """A message as trellan must put it on the wire: segments each ended by CR."""
        f = self.f
        f.check(data.startswith(b"MSH|") and data.endswith(b"\r"), what + ": MSH first, CR last")
        f.check(not any(b in data for b in b"\n\x0b\x1c\x00"), what + ": no LF, VT, FS or NUL")
        segments = data[:-1].split(b"\r")
        bad = [s for s in segments if not SEGMENT_NAME.match(s)]
        f.check(not bad, what + ": every segment has a name", repr(bad[:1]))

    # -sample -type T, each over a connection of its own, answered AA.
    def samples(self):
        print("== samples answered AA by python-hl7")
        peer, record = self.peer("AA")
        with peer:
            for i, (msg_type, (msh9, names)) in enumerate(SAMPLES.items()):
                what = "sample %s" % msg_type
                status, out, err = self.send(peer.port, ["-sample", "-type", msg_type])
                self.f.equal(status, 0, what + ": exit status")
                self.f.equal(err, "", what + ": nothing on standard error")
                lines = out.splitlines()
                if not self.f.equal(len(lines), 1, what + ": one result line"):
                    continue
                _, cid, _ = parse_result_line(lines[0])
                self.f.equal(lines[0], result_line("AA", cid, CODE_TEXT["AA"]),
                             what + ": result line")
                got = read_records(record)
                if not self.f.equal(len(got), i + 1, what + ": the listener got one message"):
                    continue
                rec = got[i]
                self.f.check("error" not in rec, what + ": python-hl7 parsed it", rec.get("error"))
                self.f.equal(rec.get("control_id"), cid, what + ": MSA-2 echoes the control ID")
                self.f.equal(rec["conn"], i + 1, what + ": a connection of its own")
                self.f.equal([msh_field(rec["data"], n) for n in (9, 11, 12)],
                             [msh9, "T", "2.5.1"], what + ": MSH-9, MSH-11, MSH-12")
                self.f.equal([seg[:3] for seg in rec["data"].decode("latin-1").split("\r")[:-1]],
                             names, what + ": segments")
                self.check_wellformed(rec["data"], what)

    # -sample answered with each of the other codes, with an ERR segment on the negative ones.
    def sample_codes(self):
        print("== samples answered CA, AE, AR, CE, CR (with ERR) by python-hl7")
        codes = ("CA", "AE", "AR", "CE", "CR")
        peer, _ = self.peer(",".join(codes), err=True)
        with peer:
            for code in codes:
                what = "sample answered %s" % code
                status, out, err = self.send(peer.port, ["-sample"])
                self.f.equal(status, 0 if code == "CA" else 1, what + ": exit status")
                self.f.equal(err, "", what + ": nothing on standard error")
                lines = out.splitlines()
                if not self.f.equal(len(lines), 1, what + ": one result line"):
                    continue
                _, cid, _ = parse_result_line(lines[0])
                self.f.equal(lines[0], result_line(code, cid, CODE_TEXT[code], ERR_TEXT),
                             what + ": result line")

    # A batch with headers, trailers, three kinds of line end, an MLLP frame and a refused
    # block, sent over one connection and answered with a cycle of codes.
    def batch(self):
        print("== mixed batch file over one connection to python-hl7")
        messages = [
            ([b"MSH|^~\\&|ADMIT|CLINIC|RECV|FAC|20261215093001||ADT^A01^ADT_A01|IO0001|T|2.5.1",
              b"EVN|A01|20261215093001",
              b"PID|1||TEST001^^^CLINIC^MR||TESTPATIENT^ALPHA||19750312|F",
              b"PV1|1|I|4W^402^B"], b"\n"),
            ([b"MSH|^~\\&|LAB|NORTH|RECV|FAC|20261215094500||ORU^R01^ORU_R01|IO0002|T|2.5.1",
              b"PID|1||TEST002^^^NORTH^MR||TESTPATIENT^BETA||19800101|M",
              b"OBR|1|ORD1||GLU^GLUCOSE|||20261215094000",
              b"OBX|1|NM|GLU^GLUCOSE||5.4|mmol/L|3.9-7.8|N|||F   "], b"\r\n"),
            ([b"MSH|^~\\&|ADMIT|CLINIC|RECV|FAC|20261215095000||ADT^A08^ADT_A01|IO0003|T|2.5.1",
              b"EVN|A08|20261215095000",
              b"PID|1||TEST001^^^CLINIC^MR||TESTPATIENT^ALPHA||19750312|F|||9 TEST RD"], b"\r"),
            ([b"MSH|^~\\&|ADMIT|CLINIC|RECV|FAC|20261215095100||ADT^A04^ADT_A01|IO0004|T|2.5.1",
              b"EVN|A04|20261215095100",
              b"PID|1||TEST003^^^CLINIC^MR||TESTPATIENT^GAMMA||20010203|U"], b"\r"),
            ([b"MSH|^~\\&|LAB|NORTH|RECV|FAC|20261215095200||ORU^R01^ORU_R01|IO0005|T|2.5.1",
              b"PID|1||TEST002^^^NORTH^MR||TESTPATIENT^BETA||19800101|M",
              b"OBR|1|ORD2||K^POTASSIUM|||20261215095000",
              b"OBX|1|NM|K^POTASSIUM||4.1|mmol/L|3.5-5.1|N|||F"], b"\n"),
        ]
        refused = [b"MSH|^~\\&|ADMIT|CLINIC|RECV|FAC|20261215095030||ADT^A01^ADT_A01||T|2.5.1",
                   b"PID|1||TEST009"]

        def lines(segments, end):
            return b"".join(s + end for s in segments)

        data = b"FHS|^~\\&|ADMIT|CLINIC|RECV|FAC|20261215093000\n"
        data += b"BHS|^~\\&|ADMIT|CLINIC|RECV|FAC|20261215093000\r\n"
        data += lines(*messages[0]) + lines(*messages[1])
        data += lines(refused, b"\n")                       # block 3: no MSH-10
        data += lines(*messages[2])
        data += b"\x0b" + lines(*messages[3]) + b"\x1c\r"   # block 5: an MLLP frame
        data += b"\n" + lines(*messages[4]) + b"BTS|5\nFTS|1\n"
        path = os.path.join(self.work, "mixed.hl7")
        with open(path, "wb") as out:
            out.write(data)
        want = [b"\r".join(segments) + b"\r" for segments, _ in messages]

        codes = ["AA", "AE", "CA", "AR", "AA"]
        peer, record = self.peer(",".join(codes), err=True)
        with peer:
            status, out, err = self.send(peer.port, ["-file", path, "-rate", "100"])
        got = read_records(record)
        self.f.equal(status, 1, "batch: exit status (refused block and negative ACKs)")
        self.f.equal([r.get("data") for r in got], want,
                     "batch: the listener got every message intact, in order")
        self.f.equal({r["conn"] for r in got}, {1}, "batch: one connection for all")
        want_lines = [result_line(c, "IO%04d" % (i + 1), CODE_TEXT[c], ERR_TEXT)
                      for i, c in enumerate(codes)]
        self.f.equal(out.splitlines(), want_lines, "batch: result lines")
        err_lines = err.splitlines()
        if self.f.equal(len(err_lines), 3, "batch: three lines on standard error"):
            self.f.equal(err_lines[0], "#3 rejected: MSH-10 (message control ID) is empty",
                         "batch: refused block reported")
            self.f.check(re.fullmatch(r"sending 5 messages to \S+ at 100/s", err_lines[1]),
                         "batch: sending line", err_lines[1])
            self.f.equal(err_lines[2], summary_line(codes, 0, 1), "batch: summary")

        # The same file all accepted, with fresh control IDs: MSH-10 is the only change.
        print("== the batch again, all AA, with -new-id")
        peer, record = self.peer("AA")
        with peer:
            status, out, err = self.send(peer.port, ["-file", path, "-rate", "100", "-new-id"])
        got = read_records(record)
        self.f.equal(status, 1, "new-id batch: exit status (the refused block still counts)")
        results = [parse_result_line(l) for l in out.splitlines()]
        new_ids = [cid for _, cid, _ in results]
        self.f.equal([c for c, _, _ in results], ["AA"] * 5, "new-id batch: all AA")
        self.f.check(len(set(new_ids)) == 5 and not set(new_ids) & {"IO%04d" % i for i in
                                                                    range(1, 6)},
                     "new-id batch: five fresh control IDs", repr(new_ids))
        rewritten = [w.replace(b"|IO%04d|" % (i + 1), b"|" + n.encode() + b"|", 1)
                     for i, (w, n) in enumerate(zip(want, new_ids))]
        self.f.equal([r.get("data") for r in got], rewritten,
                     "new-id batch: only MSH-10 changed on the wire")
        self.f.equal([r.get("control_id") for r in got], new_ids,
                     "new-id batch: python-hl7 reads the new MSH-10")
        self.f.check(err.endswith(summary_line(["AA"] * 5, 0, 1) + "\n"), "new-id batch: summary",
                     err)

    # One message of several MiB, from standard input: many partial writes on the way.
    def large(self, peer_args=(), send_args=(), label="large"):
        print("== a 4 MiB message from standard input to python-hl7 (%s)" % label)
        blob = bytes(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[i % 36] for i in range(4 << 20))
        segments = [b"MSH|^~\\&|LAB|NORTH|RECV|FAC|20261215100000||ORU^R01^ORU_R01|BIG0001|T|2.5.1",
                    b"PID|1||TEST002^^^NORTH^MR||TESTPATIENT^BETA||19800101|M",
                    b"OBR|1|ORD9||PDF^REPORT|||20261215095000",
                    b"OBX|1|ED|PDF^REPORT||^AP^PDF^Base64^" + blob + b"||||||F"]
        peer, record = self.peer("AA", extra=["--limit", str(8 << 20)] + list(peer_args))
        with peer:
            status, out, err = self.send(peer.port, ["-file", "-"] + list(send_args),
                                         stdin=b"\r\n".join(segments) + b"\r\n")
        got = read_records(record)
        self.f.equal(status, 0, label + ": exit status")
        self.f.equal(out.splitlines(), [result_line("AA", "BIG0001", CODE_TEXT["AA"])],
                     label + ": result line")
        self.f.check([r.get("data") for r in got] == [b"\r".join(segments) + b"\r"],
                     label + ": the listener got the message intact",
                     "%d messages, sizes %r" % (len(got), [len(r.get("data", b"")) for r in got]))

    def make_certs(self):
        """A test CA, a server certificate for localhost and 127.0.0.1, a client certificate."""
        d = self.work

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)

        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *key, "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days",
                "2", "-subj", "/CN=trellan interop CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        for name, ext in (("server", "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                     "extendedKeyUsage=serverAuth\n"),
                          ("client", "extendedKeyUsage=clientAuth\n")):
            with open("%s/%s.ext" % (d, name), "w") as out:
                out.write(ext)
            openssl("req", *key, "-keyout", "%s/%s.key" % (d, name), "-out",
                    "%s/%s.csr" % (d, name), "-subj", "/CN=interop " + name)
            openssl("x509", "-req", "-in", "%s/%s.csr" % (d, name), "-CA", d + "/ca.pem",
                    "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "2", "-out",
                    "%s/%s.pem" % (d, name), "-extfile", "%s/%s.ext" % (d, name))

    # TLS against Python's ssl module serving python-hl7: names, addresses, client certificates.
    def tls(self):
        print("== TLS to python-hl7 served by Python's ssl module")
        if not shutil.which("openssl"):
            print("skip  TLS: no openssl command to make the test certificates")
            return
        self.make_certs()
        d = self.work
        server = ["--tls-cert", d + "/server.pem", "--tls-key", d + "/server.key"]
        cases = [
            ("name from -servername", [], ["-servername", "localhost"], 0),
            ("address in the certificate", [], [], 0),
            ("client certificate", ["--client-ca", d + "/ca.pem"],
             ["-servername", "localhost", "-cert", d + "/client.pem", "-key", d + "/client.key"],
             0),
            ("name mismatch", [], ["-servername", "wrong.example"], 1),
        ]
        for name, peer_args, args, want in cases:
            what = "TLS, " + name
            tls_peer, record = self.peer("AA", extra=server + peer_args)
            with tls_peer:
                status, out, err = self.send(tls_peer.port, ["-sample", "-tls", "-ca",
                                                             d + "/ca.pem"] + args)
            self.f.equal(status, want, what + ": exit status")
            self.f.equal(err, "", what + ": nothing on standard error")
            got = read_records(record)
            lines = out.splitlines()
            if not self.f.equal(len(lines), 1, what + ": one result line"):
                continue
            code, cid, text = parse_result_line(lines[0])
            if want == 0:
                self.f.equal(lines[0], result_line("AA", cid, CODE_TEXT["AA"]),
                             what + ": result line")
                self.f.equal([r.get("control_id") for r in got], [cid],
                             what + ": the listener got the message")
            else:
                prefix = "not sent: connect to 127.0.0.1:%d failed: " % tls_peer.port
                self.f.check(code == "" and text.startswith(prefix), what + ": not sent",
                             lines[0])
                self.f.equal(got, [], what + ": nothing reached the listener")
        self.large(server, ["-tls", "-ca", d + "/ca.pem", "-servername", "localhost"],
                   "large over TLS")

    # python-hl7's own sender against the listeners: the peer as a control, then ours.
    def independent_sender(self):
        print("== python-hl7's mllp_send as the sender")
        sender = shutil.which("mllp_send")
        if not self.f.check(sender is not None, "mllp_send is installed"):
            return
        msg = (b"MSH|^~\\&|SEND|FAC|RECV|FAC|20261215100000||ADT^A01|MS0001|T|2.5.1\r"
               b"PID|1||TEST001^^^FAC^MR||TESTPATIENT^ALPHA\r")
        path = os.path.join(self.work, "mllp_send.hl7")
        with open(path, "wb") as out:
            out.write(b"\x0b" + msg + b"\x1c\r")
        peer, record = self.peer("AA")
        with peer:
            proc = subprocess.run([sender, "-p", str(peer.port), "-f", path, "127.0.0.1"],
                                  capture_output=True, timeout=30)
        got = read_records(record)
        # mllp_send strips CRs at the ends of what it frames, so the last CR is not sent.
        self.f.equal([r.get("data") for r in got], [msg.rstrip(b"\r")],
                     "mllp_send -> python-hl7 peer: message intact")
        self.f.check(b"MSA|AA|MS0001" in proc.stdout, "mllp_send got the peer's AA",
                     repr(proc.stdout))
        if not self.listener:
            print("skip  mllp_send -> trellan-listener: not built")
            return
        with Listener([self.listener, "-port", "0"], port_on_stderr=True) as ours:
            proc = subprocess.run([sender, "-p", str(ours.port), "-f", path, "127.0.0.1"],
                                  capture_output=True, timeout=30)
        self.f.equal(proc.returncode, 0, "mllp_send -> trellan-listener: exit status")
        self.f.check(re.search(rb"MSA\|AA\|MS0001(\||\r|$)", proc.stdout),
                     "mllp_send -> trellan-listener: AA for MS0001", repr(proc.stdout))
        # A rule that refuses it, and the capture of what arrived.
        saved = os.path.join(self.work, "saved.hl7")
        with Listener([self.listener, "-port", "0", "-rule", "PID-3.1=TEST001:AR",
                       "-save", saved], port_on_stderr=True) as ours:
            proc = subprocess.run([sender, "-p", str(ours.port), "-f", path, "127.0.0.1"],
                                  capture_output=True, timeout=30)
        self.f.check(re.search(rb"MSA\|AR\|MS0001\|rule PID-3\.1=TEST001:AR\r", proc.stdout),
                     "mllp_send -> trellan-listener -rule: AR with the rule in MSA-3",
                     repr(proc.stdout))
        self.f.check(re.search(rb"MSH\|\^~\\&\|RECV\|FAC\|SEND\|FAC\|[0-9]{14}\|\|ACK\^A01\^ACK\|",
                               proc.stdout),
                     "mllp_send -> trellan-listener: the ACK's MSH answers the message's",
                     repr(proc.stdout))
        with open(saved, "rb") as f:
            self.f.equal(f.read(), b"\x0b" + msg.rstrip(b"\r") + b"\x1c\r",
                         "trellan-listener -save: the frame as it arrived")


    # python-hl7's sender through trellan-proxy to python-hl7's listener: what each side saw,
    # and the proxy's records of it, agree.
    def through_proxy(self):
        print("== mllp_send -> trellan-proxy -> python-hl7's listener")
        sender = shutil.which("mllp_send")
        if not self.proxy or sender is None:
            print("skip  through trellan-proxy: %s" % ("mllp_send is missing" if sender is None
                                                        else "trellan-proxy not built"))
            return
        msg = (b"MSH|^~\\&|SEND|FAC|RECV|FAC|20261215100000||ADT^A01|MS0002|T|2.5.1\r"
               b"PID|1||TEST002^^^FAC^MR||TESTPATIENT^BRAVO")
        path = os.path.join(self.work, "through_proxy.hl7")
        with open(path, "wb") as out:
            out.write(b"\x0b" + msg + b"\x1c\r")
        log = os.path.join(self.work, "proxy.jsonl")
        peer, record = self.peer("AA")
        with peer:
            proxy = Listener([self.proxy, "-port", "0", "-to", "127.0.0.1:%d" % peer.port,
                              "-log", log], port_on_stderr=True)
            with proxy:
                proc = subprocess.run([sender, "-p", str(proxy.port), "-f", path, "127.0.0.1"],
                                      capture_output=True, timeout=30)
            proxy.log.seek(0)
            lines = proxy.log.read().decode("utf-8", "replace")
        got = read_records(record)
        self.f.equal([r.get("data") for r in got], [msg], "through the proxy: message intact")
        self.f.check(b"MSA|AA|MS0002" in proc.stdout, "through the proxy: mllp_send got AA",
                     repr(proc.stdout))
        self.f.check(re.match(r"AA  MS0002  ADT\^A01  [0-9.]+ ms  127\.0\.0\.1:[0-9]+\n$", lines),
                     "through the proxy: the proxy's line", repr(lines))
        with open(log, encoding="utf-8") as f:
            frames = [json.loads(line) for line in f if '"event":"frame"' in line]
        self.f.equal([(r["dir"], r.get("control_id"), r["bytes"]) for r in frames[:1]],
                     [("to-receiver", "MS0002", len(msg))], "through the proxy: -log message")
        acks = [r for r in frames if r["dir"] == "to-sender"]
        self.f.equal([(r.get("ack_code"), r.get("ack_for")) for r in acks], [("AA", "MS0002")],
                     "through the proxy: -log ACK")


    # trellan -enhanced against a receiver in enhanced mode that the team did not write
    # (@medplum/hl7 under node): the application ACK after the commit ACK is the verdict.
    def enhanced(self):
        print("== trellan -enhanced -> @medplum/hl7 in enhanced mode")
        node = shutil.which("node")
        modules = os.environ.get("TRELLAN_NODE_MODULES", os.path.join(HERE, "node_modules"))
        if node is None or not os.path.isdir(os.path.join(modules, "@medplum", "hl7")):
            print("skip  @medplum/hl7: %s" % ("no node" if node is None else
                                              "not installed (scripts/interop installs it "
                                              "with npm, or set TRELLAN_NODE_MODULES)"))
            return
        msgs = b"".join(b"MSH|^~\\&|SEND|FAC|RECV|FAC|20261215100000||ADT^A01|NHS000%d|T|2.5.1\r"
                        b"PID|1||TEST00%d^^^FAC^MR||TESTPATIENT^ALPHA\r" % (i, i)
                        for i in range(1, 5))
        argv = [node, os.path.join(HERE, "enhanced_peer.cjs"), "--codes", "AA,AE,none,AR",
                "--delay", "200", "--lifetime", "60"]
        old = os.environ.get("NODE_PATH")
        os.environ["NODE_PATH"] = modules
        try:
            peer = Listener(argv)
        finally:
            if old is None:
                del os.environ["NODE_PATH"]
            else:
                os.environ["NODE_PATH"] = old
        with peer:
            status, out, err = run_trellan(self.trellan, ["-file", "-", "-enhanced", "-rate", "20",
                                                          "-host", "127.0.0.1", "-port",
                                                          str(peer.port), "-timeout", "1s"],
                                           stdin=msgs)
            plain, plainOut, _ = run_trellan(self.trellan, ["-file", "-", "-rate", "20", "-host",
                                                            "127.0.0.1", "-port", str(peer.port),
                                                            "-timeout", "1s"], stdin=msgs)
        self.f.equal(out.splitlines(), ["AA  NHS0001  OK", "AE  NHS0002  Application Error",
                                        "CA  NHS0003  commit ACK; no application ACK within 1s",
                                        "AR  NHS0004  Application Reject"],
                     "-enhanced: each message's application ACK is its verdict")
        self.f.check("4 messages: AA 1, AE 1, AR 1; 1 errors; 0 rejected" in err,
                     "-enhanced: the summary counts the application ACKs", repr(err))
        self.f.equal(status, 1, "-enhanced: exit status 1")
        self.f.check(plainOut.startswith("CA  NHS0001  "),
                     "without -enhanced the commit ACK is the verdict", repr(plainOut))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with the trellan binary")
    args = parser.parse_args()
    trellan = os.path.join(args.build, "trellan")
    if not os.access(trellan, os.X_OK):
        print("FAIL  no trellan binary in %s" % args.build)
        return 1
    listener = os.path.join(args.build, "trellan-listener")
    listener = listener if os.access(listener, os.X_OK) else None
    proxy = os.path.join(args.build, "trellan-proxy")
    proxy = proxy if os.access(proxy, os.X_OK) else None
    with tempfile.TemporaryDirectory(prefix="trellan-interop-") as work:
        run = Interop(trellan, listener, work, proxy)
        run.samples()
        run.sample_codes()
        run.batch()
        run.large(label="large over TCP")
        run.tls()
        run.independent_sender()
        run.through_proxy()
        run.enhanced()
    print("interop: %s" % ("all checks passed" if run.f.count == 0
                           else "%d checks failed" % run.f.count))
    return 1 if run.f.count else 0


if __name__ == "__main__":
    sys.exit(main())
