#!/usr/bin/python3
"""An MLLP listener built on the asyncio server of the python-hl7 package (not our own code).

It answers every framed message with an ACK made by python-hl7's Message.create_ack, which
echoes MSH-10 in MSA-2. The ACK codes are taken from a list, cycled over the messages in the
order they arrive (over all connections). Every message is recorded, as the exact bytes that
stood between VT and FS CR, to a file of JSON lines:

  {"seq": 0, "conn": 1, "code": "AA", "control_id": "EX0001", "data": "<base64>"}

A frame that python-hl7 refuses (no VT at its start, cut off by the end of the stream) is
recorded as {"seq": ..., "conn": ..., "error": "..."}.

With --tls-cert and --tls-key it speaks TLS (1.2 or later, Python's ssl module), and with
--client-ca it also demands a client certificate. It listens on 127.0.0.1 only, prints
"listening on 127.0.0.1:PORT" once it accepts connections, and stops by itself after
--lifetime seconds or --max-messages messages.
"""

import argparse
import asyncio
import base64
import json
import ssl
import sys

import hl7
import hl7.mllp

# An ERR segment whose summary reads "207 Application internal error".
ERR_SEGMENT = "ERR|||207^Application internal error^HL70357|E"
NEGATIVE = {"AE", "AR", "CE", "CR"}


class Peer:
    def __init__(self, args):
        self.codes = [c.strip() for c in args.codes.split(",") if c.strip()]
        self.with_err = args.err
        self.max_messages = args.max_messages
        self.record = open(args.record, "w", encoding="ascii")
        self.seq = 0
        self.conns = 0
        self.done = asyncio.Event()

    def write_record(self, entry):
        self.record.write(json.dumps(entry) + "\n")
        self.record.flush()

    def ack_for(self, data, code):
        """The framed reply to one message, or None when python-hl7 cannot parse it."""
        try:
            message = hl7.parse(data.decode("latin-1"))
            ack = str(message.create_ack(code))
        except Exception as err:  # python-hl7 raises several kinds on malformed input
            return None, "python-hl7 cannot parse the message: %r" % err
        if self.with_err and code in NEGATIVE:
            ack = ack.rstrip("\r") + "\r" + ERR_SEGMENT + "\r"
        return ack.encode("latin-1"), None

    async def serve(self, reader, writer):
        self.conns += 1
        conn = self.conns
        try:
            while not self.done.is_set():
                try:
                    block = await reader.readblock()
                except asyncio.IncompleteReadError as err:
                    if err.partial:
                        self.write_record({"seq": self.seq, "conn": conn,
                                           "error": "frame cut off: %r" % err.partial[:80]})
                    return
                except hl7.mllp.InvalidBlockError as err:
                    self.write_record({"seq": self.seq, "conn": conn, "error": str(err)})
                    return
                code = self.codes[self.seq % len(self.codes)]
                reply, problem = self.ack_for(block, code)
                entry = {"seq": self.seq, "conn": conn, "code": code,
                         "data": base64.b64encode(block).decode("ascii")}
                if reply is None:
                    entry["error"] = problem
                else:
                    entry["control_id"] = str(hl7.parse(block.decode("latin-1"))
                                              .segment("MSH")(10))
                self.write_record(entry)
                self.seq += 1
                if reply is None:
                    return
                writer.writeblock(reply)
                await writer.drain()
                if self.max_messages and self.seq >= self.max_messages:
                    self.done.set()
        except (ConnectionError, OSError):
            return
        finally:
            writer.close()


async def main(args):
    peer = Peer(args)
    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.tls_cert, args.tls_key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)
    server = await hl7.mllp.start_hl7_server(peer.serve, host="127.0.0.1", port=args.port,
                                             ssl=context, limit=args.limit)
    port = server.sockets[0].getsockname()[1]
    print("listening on 127.0.0.1:%d" % port, flush=True)
    try:
        await asyncio.wait_for(peer.done.wait(), timeout=args.lifetime)
        # Let the last reply leave before the sockets go.
        await asyncio.sleep(0.2)
    except asyncio.TimeoutError:
        pass
    server.close()
    await server.wait_closed()
    peer.record.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", required=True, help="file of JSON lines, one per message")
    parser.add_argument("--codes", default="AA", help="ACK codes cycled over the messages")
    parser.add_argument("--err", action="store_true", help="add an ERR segment to AE/AR/CE/CR")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=60.0, help="seconds before stopping")
    parser.add_argument("--max-messages", type=int, default=0, help="stop after this many")
    parser.add_argument("--limit", type=int, default=1 << 16,
                        help="largest message python-hl7 reads, in bytes (its default: 64 KiB)")
    parser.add_argument("--tls-cert", help="serve TLS with this PEM certificate chain")
    parser.add_argument("--tls-key", help="the PEM private key of --tls-cert")
    parser.add_argument("--client-ca", help="require a client certificate issued by this CA")
    sys.exit(asyncio.run(main(parser.parse_args())))
