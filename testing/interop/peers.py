"""Shared pieces of the interoperability and soak drivers: starting a listener process that
prints "listening on 127.0.0.1:PORT", running trellan with a time limit, and reading its
result lines and summary."""

import base64
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # the interpreter that has python3-hl7

# What each ACK code means on a result line when the ACK carries no MSA-3.
CODE_TEXT = {
    "AA": "Message accepted",
    "AE": "Application error: the receiver could not process it; send it again later",
    "AR": "Application reject: the receiver rejected it for good; resending gets the same answer",
    "CE": "Commit error: the receiver could not store it; send it again later",
    "CR": "Commit reject: the receiver refused it for good",
    "CA": "commit ACK: the receiver has the message; it does not say what the application did",
}
NEGATIVE = ("AE", "AR", "CE", "CR")
SUMMARY_ORDER = ("AA", "CA", "AE", "AR", "CE", "CR")


class Failures:
    """Collects failed checks; each check prints one line."""

    def __init__(self):
        self.count = 0

    def check(self, ok, what, detail=""):
        if ok:
            print("ok    %s" % what)
        else:
            self.count += 1
            print("FAIL  %s%s" % (what, (": " + detail) if detail else ""))
        sys.stdout.flush()
        return ok

    def equal(self, got, want, what):
        if got == want:
            return self.check(True, what)
        if isinstance(got, list) and isinstance(want, list):
            at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w),
                      min(len(got), len(want)))
            return self.check(False, what, "%d items, want %d; first difference at %d: got %r, "
                              "want %r" % (len(got), len(want), at, got[at:at + 1],
                                           want[at:at + 1]))
        return self.check(False, what, "got %r, want %r" % (got, want))


class Listener:
    """A listener process that prints its port on its first line of standard output (or of
    standard error, with port_on_stderr, as trellan-listener does)."""

    def __init__(self, argv, start_within=10.0, port_on_stderr=False):
        # The other stream goes to a file: a listener that logs every message would fill a pipe.
        self.log = tempfile.TemporaryFile()
        if port_on_stderr:
            self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.PIPE)
            first = self.proc.stderr
        else:
            self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.log)
            first = self.proc.stdout
        self.port = None
        deadline = time.monotonic() + start_within
        line = b""
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            ready, _, _ = select.select([first], [], [], 0.1)
            if ready:
                chunk = os.read(first.fileno(), 1)
                if not chunk:
                    break
                line += chunk
        match = re.match(rb"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            self.stop()
            self.log.seek(0)
            raise RuntimeError("listener %s did not start: %r %r"
                               % (argv[0], line, self.log.read()))
        self.port = int(match.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def read_records(path):
    """The JSON-lines record of a listener, with each message's bytes decoded."""
    records = []
    if not os.path.exists(path):
        return records
    with open(path, encoding="ascii") as f:
        for line in f:
            entry = json.loads(line)
            if "data" in entry:
                entry["data"] = base64.b64decode(entry["data"])
            records.append(entry)
    return records


def run_trellan(trellan, args, stdin=None, timeout=60):
    """Runs trellan; returns (exit status, stdout text, stderr text)."""
    proc = subprocess.run([trellan] + args, input=stdin, capture_output=True, timeout=timeout)
    return (proc.returncode, proc.stdout.decode("utf-8", "replace"),
            proc.stderr.decode("utf-8", "replace"))


def result_line(code, control_id, text, err=""):
    """The result line trellan prints for one message (without its line end)."""
    line = "%-4s%s  %s" % (code or "--", control_id, text)
    if err and code in NEGATIVE:
        line += "  [ERR %s]" % err
    return line


def parse_result_line(line):
    """(code, control ID, text) of one result line; the code is "" for "--"."""
    code = line[:4].strip()
    rest = line[4:]
    control_id, _, text = rest.partition("  ")
    return ("" if code == "--" else code), control_id, text


def summary_line(codes, errors, rejected):
    """The closing summary for the given list of counted codes."""
    counts = {c: codes.count(c) for c in SUMMARY_ORDER if c in codes}
    text = ", ".join("%s %d" % (c, n) for c, n in counts.items()) or "no ACKs"
    return "%d messages: %s; %d errors; %d rejected" % (len(codes) + errors, text, errors,
                                                        rejected)


def msh_field(message, n):
    """MSH-n of a message given as bytes (MSH-1 is the separator itself)."""
    first = message.split(b"\r", 1)[0]
    sep = first[3:4]
    pieces = first.split(sep)
    return pieces[n - 1].decode("latin-1") if len(pieces) > n - 1 else ""
