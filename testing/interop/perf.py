#!/usr/bin/python3
"""Figures of trellan beside python-hl7's mllp_send, measured in one run on this machine:

- start-up: wall time of `trellan -version` and of `mllp_send --version`, each run many times
  (fork and exec from this Python process included; /bin/true for scale), best, median and
  mean, and the mean CPU time;
- sending: the same N messages to the same listener (trellan-listener answering AA when built,
  else the python-hl7 peer), trellan at -rate 100 and mllp_send as fast as it goes; the CPU
  time (user + system, from wait4) of the sender process per message, and the wall time.

Usage: perf.py --build DIR [--runs 200] [--messages 1000]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
from peers import HERE, PYTHON, Listener  # noqa: E402


def startup(argv, runs):
    """Wall times and CPU times (user + system) in milliseconds of `runs` runs of argv."""
    walls, cpus = [], []
    for _ in range(runs):
        status, wall, cpu, _ = run_measured(argv)
        if status != 0:
            raise RuntimeError("%s exited with %d" % (argv, status))
        walls.append(wall * 1000.0)
        cpus.append(cpu * 1000.0)
    return walls, cpus


def run_measured(argv):
    """(exit status, wall seconds, CPU seconds user + system, max RSS KiB) of one process."""
    begin = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - begin
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def messages(count):
    for i in range(1, count + 1):
        yield (b"MSH|^~\\&|PERF|SENDER|PERF|LISTENER|20261215120000||ADT^A08^ADT_A01|PF%06d|T|"
               b"2.5.1\rEVN|A08|20261215120000\rPID|1||TEST%06d^^^PERF^MR||TESTPATIENT^PERF||"
               b"19700101|U\rPV1|1|O|CLINIC^1\r" % (i, i))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--messages", type=int, default=1000)
    args = parser.parse_args()
    trellan = os.path.join(args.build, "trellan")
    listener = os.path.join(args.build, "trellan-listener")
    mllp_send = shutil.which("mllp_send")

    print("== start-up, %d runs each (milliseconds of wall time, fork/exec included)" % args.runs)
    rows = [("trellan -version", [trellan, "-version"])]
    if mllp_send:
        rows.append(("mllp_send --version", [mllp_send, "--version"]))
    rows.append(("/bin/true (for scale)", ["/bin/true"]))
    means, start_cpu = {}, {}
    for name, argv in rows:
        t, c = startup(argv, args.runs)
        means[name] = statistics.mean(t)
        start_cpu[name] = statistics.mean(c)
        print("%-22s best %7.2f  median %7.2f  mean %7.2f   CPU mean %7.2f" % (
            name, min(t), statistics.median(t), statistics.mean(t), statistics.mean(c)))
    if mllp_send:
        print("ratio mllp_send / trellan (mean wall): %.1f"
              % (means[rows[1][0]] / means[rows[0][0]]))

    print("\n== sending %d messages to one listener" % args.messages)
    with tempfile.TemporaryDirectory(prefix="trellan-perf-") as work:
        plain = os.path.join(work, "plain.hl7")
        framed = os.path.join(work, "framed.hl7")
        with open(plain, "wb") as p, open(framed, "wb") as fr:
            for m in messages(args.messages):
                p.write(m)
                fr.write(b"\x0b" + m + b"\x1c\r")
        if os.access(listener, os.X_OK):
            argv, kind = [listener, "-port", "0", "-ack", "AA"], "trellan-listener -ack AA"
            on_stderr = True
        else:
            on_stderr = False
            argv = [PYTHON, os.path.join(HERE, "hl7_peer.py"), "--record", os.devnull,
                    "--lifetime", "600"]
            kind = "python-hl7 peer (hl7_peer.py)"
        print("listener: %s" % kind)
        senders = [("trellan -rate 100", "trellan -version", lambda port: [
            trellan, "-file", plain, "-host", "127.0.0.1", "-port", str(port), "-rate", "100",
            "-timeout", "5s"])]
        if mllp_send:
            senders.append(("mllp_send", "mllp_send --version", lambda port: [
                mllp_send, "-p", str(port), "-f", framed, "127.0.0.1"]))
        cpu, net = {}, {}
        with Listener(argv, port_on_stderr=on_stderr) as peer:
            for name, start_name, make in senders:
                status, wall, seconds, rss = run_measured(make(peer.port))
                cpu[name] = seconds / args.messages
                # The same, less the CPU time of a bare start-up measured above.
                net[name] = max(0.0, seconds - start_cpu[start_name] / 1000.0) / args.messages
                print("%-18s exit %d  wall %6.2f s  CPU %6.3f s = %7.1f us/message (%7.1f "
                      "without start-up)  max RSS %d KiB" % (name, status, wall, seconds,
                                                             cpu[name] * 1e6, net[name] * 1e6,
                                                             rss))
        if len(cpu) == 2:
            a, b = senders[0][0], senders[1][0]
            print("ratio mllp_send / trellan (CPU per message): %.1f, without start-up: %.1f"
                  % (cpu[b] / cpu[a], net[b] / net[a] if net[a] else float("inf")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
