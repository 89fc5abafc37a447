// One table of ACKs read by every tool of the kit that reads ACKs: the kit's reader, the
// sender's verdict and the proxy's observer must see the same MSA and the same pairing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl7/ack.h"
#include "hl7/frame.h"
#include "tools/trellan-proxy/observer.h"
#include "tools/trellan/hl7.h"

namespace {

// The same ID stands in MSH-10 of kMessage, so an ACK answers that message when its MSA-2 is M1.
// The ACK's own ID is AK1, which shows up a reader that takes MSH-10 for MSA-2.
constexpr std::string_view kSent = "M1";
const std::string kMessage = "MSH|^~\\&|S|F|R|F|20260101000000||ADT^A01|M1|P|2.5\rPID|1||123\r";
// It has no segment end, so that each row can choose CR, LF or CR LF.
const std::string kMsh = "MSH|^~\\&|R|F|S|F|20260101000000||ACK^A01^ACK|AK1|P|2.5";

// What the readers must find in one payload. The status is the sender's verdict for a sent ID of
// kSent, so a row can have a readable MSA and still be Uncertain, as with M2 or ZZ.
struct Row {
  const char* name;
  std::string payload;
  bool hasMSA;
  std::string code;
  std::string controlID;
  std::string err;
  trellan::Status status;
};

std::vector<Row> rows() {
  using enum trellan::Status;
  return {
      {"plain", kMsh + "\rMSA|AA|M1\r", true, "AA", "M1", "", Accepted},
      {"MSA after a space", kMsh + "\r MSA|AA|M1\r", true, "AA", "M1", "", Accepted},
      {"MSA after a space and a TAB", kMsh + "\r \tMSA|AE|M1|bad\r", true, "AE", "M1", "",
       Negative},
      {"no MSA", kMsh + "\rERR|||207^Application internal error\r", false, "", "",
       "207 Application internal error", Uncertain},
      {"no MSA, a space before ERR", kMsh + "\r ERR|boom\r", false, "", "", "boom", Uncertain},
      {"odd separators",
       "MSH#$~\\&#R#F#S#F#TS##ACK#AK1#P#2.5\rMSA#CA#M1\rERR###100$Segment "
       "sequence$HL70357#E####late\r",
       true, "CA", "M1", "100 Segment sequence: late", CommitAccepted},
      {"segments ended by LF", kMsh + "\nMSA|aa|M1\n", true, "AA", "M1", "", Accepted},
      {"segments ended by CR LF",
       kMsh + "\r\nMSA|AR|M1|no\r\nERR|||207^Application internal error^HL70357|E||||no\r\n", true,
       "AR", "M1", "207 Application internal error: no", Negative},
      {"ERR-1 only", kMsh + "\rMSA|AE|M1\rERR|PID^1^3&Bad&HL70357\r", true, "AE", "M1",
       "PID 1 3 Bad HL70357", Negative},
      {"first non-empty ERR", kMsh + "\rMSA|AE|M1\rERR|\rERR|||101^Missing\r", true, "AE", "M1",
       "101 Missing", Negative},
      {"spaces around MSA fields", kMsh + "\rMSA| AA | M1 |\r", true, "AA", "M1", "", Accepted},
      {"another control ID", kMsh + "\rMSA|AA|M2\r", true, "AA", "M2", "", Uncertain},
      {"unknown code", kMsh + "\rMSA|ZZ|M1\r", true, "ZZ", "M1", "", Uncertain},
      {"empty MSA", kMsh + "\rMSA\r", true, "", "", "", Uncertain},
  };
}

// Sets both clocks from one number, so event times are fixed and do not depend on the real time.
proxy::Stamp at(int64_t micros) {
  return {.at = proxy::MonoTime(std::chrono::microseconds(micros)),
          .wall = proxy::WallTime(std::chrono::microseconds(micros))};
}

TEST(AckReading, EveryToolReadsTheSameAck) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    // The kit's reader.
    hl7::Ack kit = hl7::ParseAck(r.payload);
    EXPECT_EQ(kit.HasMSA, r.hasMSA);
    EXPECT_EQ(kit.Code, r.code);
    EXPECT_EQ(kit.ControlID, r.controlID);
    EXPECT_EQ(kit.Err, r.err);
    EXPECT_EQ(hl7::HasMSA(r.payload), r.hasMSA);
    hl7::MsaView msa = hl7::ReadMSA(r.payload);
    EXPECT_EQ(msa.found, r.hasMSA);
    EXPECT_EQ(msa.controlID, r.controlID);

    // The sender's.
    trellan::Ack sender = trellan::ParseAck(r.payload);
    // The sender is compared with the kit's result rather than the row, which also covers Text, a
    // field the table does not list.
    EXPECT_EQ(sender.HasMSA, kit.HasMSA);
    EXPECT_EQ(sender.Code, kit.Code);
    EXPECT_EQ(sender.ControlID, kit.ControlID);
    EXPECT_EQ(sender.Text, kit.Text);
    EXPECT_EQ(sender.Err, kit.Err);
    trellan::Outcome verdict = trellan::Classify(r.payload, kSent);
    EXPECT_EQ(verdict.Status, r.status);

    // The proxy's, seeing the message go one way and this ACK come back.
    proxy::Observer o({});
    o.Open(1, "192.0.2.7:40312", "198.51.100.1:2575", at(0));
    // The message must go first, or the ACK would have nothing to pair with. Its events are taken
    // and dropped, so the loop below sees only what came after it.
    o.Bytes(1, proxy::Dir::kToReceiver, hl7::Frame(kMessage), at(1000));
    (void)o.Take();
    o.Bytes(1, proxy::Dir::kToSender, hl7::Frame(r.payload), at(2000));
    std::optional<std::string> ackCode, ackFor;
    bool withoutMSA = false;
    for (const proxy::Event& e : o.Take()) {
      if (e.record.dir != proxy::Dir::kToSender) continue;
      if (e.record.ackCode) ackCode = e.record.ackCode;
      if (e.record.ackFor) ackFor = e.record.ackFor;
      for (const std::string& p : e.record.problems) {
        withoutMSA = withoutMSA || p.starts_with("ACK without MSA");
      }
    }
    const proxy::Tally tally = o.tally();
    EXPECT_EQ(withoutMSA, !r.hasMSA);
    if (r.hasMSA) {
      // An unset code passes as an empty one, but an unset ackFor does not: for the row with a
      // bare MSA the observer must report an ID that is present and empty.
      EXPECT_EQ(ackCode.value_or(""), r.code);
      EXPECT_EQ(ackFor.value_or("(unset)"), r.controlID);
    }
    // It pairs the ACK with the message exactly when the sender takes it for the message's.
    const bool paired = r.hasMSA && r.controlID == kSent;
    // An ACK for M2 or with an empty ID counts as mismatched; one without MSA does not, since it
    // names no message at all.
    EXPECT_EQ(tally.mismatched, r.hasMSA && !paired ? 1u : 0u);
    const bool verdictOnCode = r.status != trellan::Status::Uncertain;
    if (verdictOnCode) {
      // The assertion ends the test when the code is absent, before at() would throw. Rows judged
      // Uncertain skip this check, so nothing is asked here of how ZZ is counted.
      ASSERT_TRUE(tally.codes.contains(r.code));
      EXPECT_EQ(tally.codes.at(r.code), 1u);
    }
  }
}

}  // namespace
