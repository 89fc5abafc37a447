#pragma once

// The delivery records that carry a message and its fate between the parts, and the HL7
// pieces built on them: framing, the readable raw ACK, ACK parsing and classification,
// control IDs and the built-in sample messages.
//
// A run holds one of these records at a time: the send loop takes each message as a
// MessageRef of views into the input (send.h) and hands each Result to a callback that writes
// and counts it. A Message owns its text, for the whole-input forms (SplitBatch, SendAll) and
// the built-in sample.

#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/ack.h"
#include "hl7/ack_codes.h"
#include "hl7/frame.h"
#include "hl7/visible.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace trellan {

using platform::Error;
using platform::ErrorOr;

// The kind of verdict on one delivery. The values are part of the contract: the summary
// counts statuses up to Negative by their code, and everything above as an error.
enum class Status : int {
  Accepted = 0,
  CommitAccepted = 1,
  Negative = 2,
  Uncertain = 3,
  NotSent = 4,
};
std::ostream& operator<<(std::ostream& os, Status s);

// One HL7 v2 message ready to send. Serialised keys: "index", "controlId", "message".
struct Message {
  int64_t Index = 0;      // block number in the input, from 1; the sample is 1
  std::string ControlID;  // MSH-10 as sent (trimmed)
  std::string Message;    // segments, each followed by CR
};

// One input block that is not sent. Serialised keys: "index", "reason".
struct Rejected {
  int64_t Index = 0;
  std::string Reason;
};

// The verdict on one delivery.
struct Outcome {
  trellan::Status Status = trellan::Status::Uncertain;
  std::string Code;  // MSA-1 upper-cased when the verdict rests on it, else empty
  std::string Text;  // never empty in a handed-out Result
  std::string Err;   // ERR summary of a matching ACK
  bool Desynced = false;

  // True for Accepted and CommitAccepted only.
  bool OK() const;
};

// What became of one message.
struct Result {
  int64_t Index = 0;
  std::string ControlID;
  trellan::Outcome Outcome;
  std::string Raw;  // reply bytes up to and including FS (and its CR if it had arrived)
  // Beside the verdict, for what a run reports and records; zero or empty where they do not
  // apply.
  // Late application ACKs of earlier messages passed over while this one's was awaited
  // (enhanced mode): "AA for NHS0001".
  std::vector<std::string> Skipped;
  std::string OriginalID;  // MSH-10 as it stood in the input, when another was put in its place
  int64_t Offset = -1;     // where the message's first byte stands in the input; -1: unknown
  int64_t Conn = 0;        // the connection of the run that carried it, counted from 1; 0: none
  int64_t Bytes = 0;       // the message's length in bytes, without its frame; 0: not written
  // From the message's last byte written to the last byte of the ACK judged; negative: none.
  std::chrono::nanoseconds Latency{-1};
};

// An Uncertain outcome whose Text is "delivery uncertain: " + reason.
Outcome uncertain(std::string_view reason);

// VT, the message, FS, CR: the MLLP frame, built in one buffer of exactly n + 3 bytes.
using hl7::Frame;

// The same frame, written over the contents of `out` (whose room is reused).
using hl7::FrameInto;

// Plain decimal.
std::string itoa(int64_t n);

// The raw ACK made readable: VT as "<VT>", FS as "<FS>", CR as "<CR>\n", LF as "<LF>\n", and
// every other byte below 0x20 except TAB, and DEL, by its name ("<ESC>", "<NUL>", "<DEL>").
using hl7::Visible;

// ---- ACK parsing ----

// What an ACK says: the kit's one reading of an ACK (hl7/ack.h).
using hl7::Ack;

// Reads separators, MSA and ERR out of an ACK payload (the bytes between VT and FS).
// Lenient: never fails; what is missing comes out empty. The kit's reading, hl7::ParseAck.
Ack ParseAck(std::string_view payload);

// The field getter: the piece at `pos` trimmed, or empty when there is no such piece.
using hl7::FieldGetter;
std::string fieldAt(const std::vector<std::string_view>& pieces, size_t pos);

// One-line summary of an ERR segment's pieces; may be empty.
std::string errSummary(const std::vector<std::string_view>& pieces, std::string_view component,
                       FieldGetter field);

// True for CR and LF: where an ACK payload is cut into lines.
bool isLineBreak(char c);

// ---- ACK classification ----

// What an ACK code means; empty for a code without a row (CA among them).
using hl7::ackCodeText;

// Judges an ACK payload against the control ID that was sent. Never NotSent, never fails.
Outcome Classify(std::string_view payload, std::string_view sentControlID);

// ---- Control IDs ----

// "MS" and the wall time of `clock` in nanoseconds in base 36, strictly increasing within the
// process even when the clock steps back. Safe to call from any thread that may read `clock`.
std::string NewControlID(const platform::Clock& clock = platform::SystemClock());

// The number behind the next control ID, for callers that keep many: NewControlID is
// controlIDText of it.
int64_t NewControlNumber(const platform::Clock& clock = platform::SystemClock());

// The same, reading the given clock value instead of the wall clock (for tests).
std::string newControlIDAt(int64_t nowNanos);

// The control ID for a number: "MS" and the number in base 36 with the digits 0-9 and A-Z,
// most significant first, without leading zeros ("-" in front of a negative number, which
// the generator never reaches: its numbers start above 0).
std::string controlIDText(int64_t n);

// The same, appended to `out`: for callers that make many, without a string each.
void appendControlIDText(std::string& out, int64_t n);

// The message with its MSH-10 replaced by `id`, every other byte unchanged. Errors:
// "the message has no MSH segment", "the MSH segment has no MSH-10".
ErrorOr<std::string> RewriteControlID(std::string_view message, std::string_view id);

// ---- Sample messages ----

// The built-in sample types, in the order shown to users.
inline constexpr std::array<std::string_view, 4> sampleTypes = {"ADT^A01", "ADT^A04", "ADT^A08",
                                                                "ORU^R01"};

// A synthetic test message of the given type (trimmed, upper-cased) with the control ID in
// MSH-10 and `at` as its UTC timestamp. Error: "unknown sample type %q: use one of %s".
ErrorOr<std::string> BuildSample(std::string_view type, std::string_view controlID,
                                 std::chrono::system_clock::time_point at);

}  // namespace trellan
