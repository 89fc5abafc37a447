// An MLLP receiver in enhanced acknowledgement mode that the team did not write: @medplum/hl7's
// connection, which answers every message with a commit ACK (CA) at once; the application ACK
// follows --delay milliseconds later, its code taken in turn from --codes (AA, AE, AR, or
// "none" for no application ACK). Listens on 127.0.0.1 only (port 0, a free port), prints
// "listening on 127.0.0.1:PORT" when ready, and stops by itself after --lifetime seconds.
//   node enhanced_peer.cjs --codes AA,AE --delay 100 --lifetime 60
// Finds @medplum/hl7 through NODE_PATH (npm install @medplum/hl7 puts it in node_modules).
"use strict";

const net = require("node:net");
const { Hl7Connection } = require("@medplum/hl7");

function option(name, fallback) {
  const at = process.argv.indexOf("--" + name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const codes = option("codes", "AA").split(",");
const delay = Number(option("delay", "100"));
const lifetime = Number(option("lifetime", "60"));
let next = 0;

const server = net.createServer((socket) => {
  const connection = new Hl7Connection(socket, "utf-8", true);
  connection.addEventListener("message", (event) => {
    const code = codes[next++ % codes.length];
    if (code === "none") return;
    setTimeout(() => {
      if (!connection.isClosed()) connection.send(event.message.buildAck({ ackCode: code }));
    }, delay);
  });
  connection.addEventListener("error", () => {});
});
server.listen(0, "127.0.0.1", () => {
  process.stdout.write("listening on 127.0.0.1:" + server.address().port + "\n");
});
setTimeout(() => process.exit(0), lifetime * 1000).unref();
setTimeout(() => server.close(), lifetime * 1000);
