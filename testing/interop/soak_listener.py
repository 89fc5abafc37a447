#!/usr/bin/python3
"""An MLLP listener that misbehaves now and then, the same way for the same seed.

What it does with a message is drawn from the seed and the message's control ID (MSH-10), so a
rerun with the same seed treats every message the same way, whatever arrived before it:

  aa        ACK AA                       ae        ACK AE
  trickle   ACK AA in four pieces, 15 ms apart (well within the client's timeout)
  extra     ACK AA, then 2 ms later the same ACK again
  other     ACK AA naming another control ID (the sent one with "X" appended)
  garbage   a frame without an MSA segment
  silence   no answer at all
  slow      ACK AA one byte every 40 ms, far slower than the client's timeout
  close     closes the connection after reading the message
  reset     resets the connection (SO_LINGER 0) after reading the message

and, only when asked with --always flood (never drawn at random):

  flood     bytes without end and never an FS, as fast as the client takes them

Every message received is recorded as a JSON line {"cid", "conn", "action", "sha1"} (sha1 of
the bytes between VT and FS) in the order of arrival; a frame that does not begin with VT is
recorded with "error". Listens on 127.0.0.1 only, prints "listening on 127.0.0.1:PORT", and
stops after --lifetime seconds.
"""

import argparse
import hashlib
import json
import random
import socket
import struct
import sys
import threading
import time

# Weights per 10,000 messages; "aa" takes the rest.
WEIGHTS = [("ae", 500), ("trickle", 100), ("extra", 100), ("other", 100), ("garbage", 100),
           ("silence", 40), ("slow", 40), ("close", 100), ("reset", 100)]


def action_for(seed, cid):
    draw = random.Random("%s:%s" % (seed, cid)).randrange(10000)
    for name, weight in WEIGHTS:
        if draw < weight:
            return name
        draw -= weight
    return "aa"


def ack(code, cid):
    return ("\x0bMSH|^~\\&|SOAK|LISTENER|TRELLAN|TEST|20261215120000||ACK^A01^ACK|A%s|P|2.5.1\r"
            "MSA|%s|%s\r\x1c\r" % (cid, code, cid)).encode("latin-1")


class Listener:
    def __init__(self, args):
        self.seed = args.seed
        self.always = args.always
        self.record = open(args.record, "w", encoding="ascii")
        self.lock = threading.Lock()
        self.conns = 0

    def write_record(self, entry):
        with self.lock:
            self.record.write(json.dumps(entry) + "\n")
            self.record.flush()

    def serve(self, sock, conn):
        buf = b""
        try:
            while True:
                end = buf.find(b"\x1c")
                if end < 0 or len(buf) == end + 1:  # wait for the CR after FS as well
                    chunk = sock.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                    continue
                frame, buf = buf[:end], buf[end + 1:]
                if buf.startswith(b"\r"):
                    buf = buf[1:]
                if not frame.startswith(b"\x0b"):
                    self.write_record({"conn": conn, "error": "frame without VT: %r"
                                       % frame[:40]})
                    return
                message = frame[1:]
                first = message.split(b"\r", 1)[0]
                pieces = first.split(first[3:4]) if len(first) > 3 else []
                cid = pieces[9].decode("latin-1").strip() if len(pieces) > 9 else ""
                action = self.always or action_for(self.seed, cid)
                self.write_record({"cid": cid, "conn": conn, "action": action,
                                   "sha1": hashlib.sha1(message).hexdigest()})
                if not self.answer(sock, action, cid):
                    return
        except OSError:
            return
        finally:
            sock.close()

    def answer(self, sock, action, cid):
        """Acts on one message; False when the connection is finished."""
        if action in ("aa", "ae"):
            sock.sendall(ack(action.upper(), cid))
        elif action == "trickle":
            reply = ack("AA", cid)
            step = len(reply) // 4 + 1
            for i in range(0, len(reply), step):
                sock.sendall(reply[i:i + step])
                time.sleep(0.015)
        elif action == "extra":
            sock.sendall(ack("AA", cid))
            time.sleep(0.002)
            sock.sendall(ack("AA", cid))
        elif action == "other":
            sock.sendall(ack("AA", cid + "X"))
        elif action == "garbage":
            sock.sendall(b"\x0bthis is not an acknowledgement\rNOT|AN|ACK\r\x1c\r")
        elif action == "silence":
            pass  # the client gives up and closes; the next read sees that
        elif action == "slow":
            for byte in ack("AA", cid):
                sock.sendall(bytes([byte]))
                time.sleep(0.04)
        elif action == "close":
            return False
        elif action == "flood":
            chunk = b"\x0bMSH|" + b"X" * 65530
            while True:
                sock.sendall(chunk)
        elif action == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        return True

    def run(self, lifetime):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        server.settimeout(0.2)
        print("listening on 127.0.0.1:%d" % server.getsockname()[1], flush=True)
        stop = time.monotonic() + lifetime
        while time.monotonic() < stop:
            try:
                sock, _ = server.accept()
            except socket.timeout:
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conns += 1
            threading.Thread(target=self.serve, args=(sock, self.conns), daemon=True).start()
        server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", required=True)
    parser.add_argument("--seed", default="1")
    parser.add_argument("--lifetime", type=float, default=300.0)
    parser.add_argument("--always", help="do this with every message instead of drawing")
    args = parser.parse_args()
    Listener(args).run(args.lifetime)
    sys.exit(0)
