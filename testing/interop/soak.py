#!/usr/bin/python3
"""Soak: trellan sends thousands of messages at rate 100 to soak_listener.py, which misbehaves
now and then, reproducibly from a seed. Checks that every message gets exactly one result line,
in input order; that no message reaches the listener twice and every one arrives intact; that
each verdict is the one the listener's behaviour calls for; that the summary counts equal the
result lines; that the exit status is right; and that trellan's resident memory stays flat.
Before that, one message to a listener that floods it with bytes and never ends the frame: the
reply must be cut off early and with little memory.

Usage: soak.py --build DIR [--messages 5000] [--rate 100] [--timeout 300ms] [--seed 1]
Exit status: 0 all checks passed, 1 a check failed.
"""

import argparse
import collections
import hashlib
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
from peers import (CODE_TEXT, HERE, PYTHON, Failures, Listener, parse_result_line,
                   read_records, summary_line)

UNCERTAIN = "delivery uncertain: "
# Allowed growth of VmRSS from 10% of the run to its end: 1 MiB of slack for the allocator,
# plus 400 bytes for each message sent meanwhile, as the send loop keeps every message's
# result (code, texts, the raw ACK) until the summary.
RSS_SLACK_KIB = 1024
RSS_PER_MESSAGE_BYTES = 400


def make_input(path, count):
    """count messages with control IDs SK00001..., LF line ends; returns {cid: sha1}."""
    sums = {}
    with open(path, "wb") as out:
        for i in range(1, count + 1):
            cid = "SK%05d" % i
            segments = [
                "MSH|^~\\&|SOAK|SENDER|SOAK|LISTENER|20261215120000||ADT^A08^ADT_A01|%s|T|2.5.1"
                % cid,
                "EVN|A08|20261215120000",
                "PID|1||TEST%06d^^^SOAK^MR||TESTPATIENT^SOAK%d||19700101|U" % (i, i),
                "PV1|1|O|CLINIC^%d" % (i % 97),
            ]
            out.write(("\n".join(segments) + "\n").encode("ascii"))
            sums[cid] = hashlib.sha1(("\r".join(segments) + "\r").encode("ascii")).hexdigest()
    return sums


def expected(action, cid, timeout_text):
    """(code, text or text prefix, exact) of the result line for what the listener did."""
    if action in ("aa", "trickle", "extra"):
        return "AA", CODE_TEXT["AA"], True
    if action == "ae":
        return "AE", CODE_TEXT["AE"], True
    if action in ("silence", "slow"):
        return "", UNCERTAIN + "no ACK within " + timeout_text, True
    if action == "close":
        return "", UNCERTAIN + "the connection closed before the ACK", True
    if action == "reset":
        return "", UNCERTAIN + "the connection closed before the ACK (", False
    if action == "garbage":
        return "", UNCERTAIN + "the ACK has no MSA segment", True
    if action == "other":
        return "AA", UNCERTAIN + "ACK AA names control id %sX, but the message sent was %s" % (
            cid, cid), True
    raise ValueError(action)


def flood(f, trellan, work):
    """A listener that answers with bytes without end and never an FS: the reply must be cut off
    with little memory, well before the timeout."""
    path = os.path.join(work, "one.hl7")
    with open(path, "w") as out:
        out.write("MSH|^~\\&|SOAK|SENDER|SOAK|LISTENER|20261215120000||ADT^A08|FLOOD1|T|2.5.1\n"
                  "PID|1||TEST000001^^^SOAK^MR\n")
    listener = Listener([PYTHON, os.path.join(HERE, "soak_listener.py"), "--record",
                         os.path.join(work, "flood.jsonl"), "--always", "flood",
                         "--lifetime", "120"])
    with listener, open(os.path.join(work, "flood.out"), "wb") as out:
        begin = time.monotonic()
        proc = subprocess.Popen([trellan, "-file", path, "-host", "127.0.0.1", "-port",
                                 str(listener.port), "-timeout", "60s"],
                                stdout=out, stderr=subprocess.DEVNULL)
        status, usage = None, None
        while time.monotonic() < begin + 90:
            pid, raw, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                status = os.waitstatus_to_exitcode(raw)
                break
            time.sleep(0.05)
        if status is None:
            proc.kill()
            _, raw, usage = os.wait4(proc.pid, 0)
            status = os.waitstatus_to_exitcode(raw)
        proc.returncode = status  # reaped here, not by Popen
        took = time.monotonic() - begin
    with open(os.path.join(work, "flood.out"), encoding="utf-8", errors="replace") as o:
        line = o.read().strip()
    print("flood: %.1f s, peak RSS %d KiB, %r" % (took, usage.ru_maxrss, line))
    f.check(line.startswith("--  FLOOD1  " + UNCERTAIN), "flood: the reply is cut off, "
            "delivery uncertain", line)
    f.check(took < 30, "flood: well before the 60 s timeout", "%.1f s" % took)
    f.check(usage.ru_maxrss < 128 * 1024, "flood: peak RSS under 128 MiB",
            "%d KiB" % usage.ru_maxrss)
    f.equal(status, 1, "flood: exit status")


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--messages", type=int, default=5000)
    parser.add_argument("--rate", default="100")
    parser.add_argument("--timeout", default="300ms")
    parser.add_argument("--seed", default="1")
    args = parser.parse_args()
    trellan = os.path.join(args.build, "trellan")
    f = Failures()
    if not f.check(os.access(trellan, os.X_OK), "trellan is built in " + args.build):
        return 1

    with tempfile.TemporaryDirectory(prefix="trellan-soak-") as work:
        flood(f, trellan, work)
        sums = make_input(os.path.join(work, "soak.hl7"), args.messages)
        order = list(sums)
        record = os.path.join(work, "listener.jsonl")
        listener = Listener([PYTHON, os.path.join(HERE, "soak_listener.py"), "--record", record,
                             "--seed", args.seed, "--lifetime", "900"])
        with listener, open(os.path.join(work, "out"), "wb") as out, \
                open(os.path.join(work, "err"), "wb") as err:
            started = time.monotonic()
            proc = subprocess.Popen([trellan, "-file", os.path.join(work, "soak.hl7"),
                                     "-host", "127.0.0.1", "-port", str(listener.port),
                                     "-rate", args.rate, "-timeout", args.timeout],
                                    stdout=out, stderr=err)
            samples = []  # (seconds since start, VmRSS in KiB)
            limit = started + args.messages / float(args.rate) * 3 + 120
            while proc.poll() is None and time.monotonic() < limit:
                rss = rss_kib(proc.pid)
                if rss is not None:
                    samples.append((time.monotonic() - started, rss))
                time.sleep(0.25)
            if proc.poll() is None:
                proc.kill()
            status = proc.wait()
            elapsed = time.monotonic() - started
            time.sleep(0.3)  # let the listener record the last frames
        with open(os.path.join(work, "out"), encoding="utf-8", errors="replace") as o:
            out_lines = o.read().splitlines()
        with open(os.path.join(work, "err"), encoding="utf-8", errors="replace") as e:
            err_lines = e.read().splitlines()
        received = read_records(record)

    print("soak: %d messages at rate %s, timeout %s, seed %s: %.1f s, exit status %d"
          % (args.messages, args.rate, args.timeout, args.seed, elapsed, status))
    f.check(not [r for r in received if "error" in r], "every frame began with VT")

    # One line per message, in input order.
    results = [parse_result_line(line) for line in out_lines]
    f.equal(len(results), args.messages, "one result line per message")
    f.check([cid for _, cid, _ in results] == order, "result lines in input order")

    # The listener's view: at most once each, intact.
    seen = collections.Counter(r["cid"] for r in received)
    twice = [cid for cid, n in seen.items() if n > 1]
    f.check(not twice, "no message reached the listener twice", repr(twice[:5]))
    damaged = [r["cid"] for r in received if sums.get(r["cid"]) != r["sha1"]]
    f.check(not damaged, "every message arrived intact", repr(damaged[:5]))

    # Each verdict is the one that the listener's behaviour calls for. An extra ACK normally
    # reaches the next exchange on the connection, which then sees an ACK for another message;
    # if both ACKs arrived in one read, the second was dropped and the next message is judged
    # on its own reply. Both are right.
    actions = {r["cid"]: (r["action"], r["conn"]) for r in received}
    wrong = []
    counts = collections.Counter(a for a, _ in actions.values())
    previous = None
    extra_seen = collections.Counter()  # True: the next message read the extra ACK
    for code, cid, text in results:
        if cid not in actions:
            if not text.startswith("not sent: "):
                wrong.append((cid, "never received", code, text))
            previous = None
            continue
        action, conn = actions[cid]
        want_code, want_text, exact = expected(action, cid, args.timeout)
        after_extra = previous is not None and previous[0] == "extra" and previous[1] == conn
        desync = ("AA", UNCERTAIN + "ACK AA names control id %s, but the message sent was %s"
                  % (previous_cid, cid)) if after_extra else None
        ok = code == want_code and (text == want_text if exact else text.startswith(want_text))
        if after_extra:
            extra_seen[(code, text) == desync] += 1
        if not ok and not (desync and (code, text) == desync):
            wrong.append((cid, action, code, text))
        previous, previous_cid = (action, conn), cid
    f.check(not wrong, "every verdict matches what the listener did",
            "%d wrong, first: %r" % (len(wrong), wrong[:3]))

    # The summary counts the codes of answered messages and the rest as errors.
    answered = [code for code, _, text in results
                if code and not text.startswith(UNCERTAIN) and not text.startswith("not sent")]
    errors = len(results) - len(answered)
    f.check(err_lines[-1:] == [summary_line(answered, errors, 0)], "summary matches the lines",
            "got %r, want %r" % (err_lines[-1:], summary_line(answered, errors, 0)))
    f.equal(status, 1 if errors or "AE" in answered else 0, "exit status")

    # Memory: the last sample against the one at 10% of the run.
    if f.check(len(samples) >= 10, "memory sampled", "%d samples" % len(samples)):
        early = next(s for s in samples if s[0] >= samples[-1][0] * 0.1)
        last = samples[-1]
        peak = max(r for _, r in samples)
        growth = last[1] - early[1]
        print("memory: VmRSS %d KiB at %.1f s, %d KiB at %.1f s (growth %d KiB, %.0f bytes per "
              "message after the first 10%%), peak %d KiB"
              % (early[1], early[0], last[1], last[0], growth,
                 growth * 1024.0 / max(1, args.messages * 0.9), peak))
        margin = RSS_SLACK_KIB + RSS_PER_MESSAGE_BYTES * args.messages * 0.9 / 1024
        f.check(growth <= margin, "memory flat (growth at most %d KiB)" % margin)

    print("behaviours: " + ", ".join("%s %d" % (a, counts[a]) for a in sorted(counts)))
    print("connections used: %d" % len({c for _, c in actions.values()}))
    print("extra ACKs: %d read by the next exchange, %d arrived with the first and were dropped"
          % (extra_seen[True], extra_seen[False]))
    print("soak: %s" % ("all checks passed" if f.count == 0 else "%d checks failed" % f.count))
    return 1 if f.count else 0


if __name__ == "__main__":
    sys.exit(main())
