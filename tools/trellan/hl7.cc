/*
 * Builds and judges the HL7 texts of a run: it classifies ACKs, makes control IDs, replaces them
 * in messages and composes the samples. ACK parsing and number generation are delegated to the
 * shared hl7 code, and the functions here add the wording and the verdicts. Control IDs come from
 * one generator for the whole process, and their text form is made in a single place, so an ID
 * built from a stored number matches one made directly.
 */
#include "tools/trellan/hl7.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "hl7/control_id.h"
#include "hl7/timestamp.h"
#include "platform/text.h"
#include "tools/trellan/split.h"

namespace trellan {

std::ostream& operator<<(std::ostream& os, Status s) {
  switch (s) {
    case Status::Accepted:
      return os << "Accepted";
    case Status::CommitAccepted:
      return os << "CommitAccepted";
    case Status::Negative:
      return os << "Negative";
    case Status::Uncertain:
      return os << "Uncertain";
    case Status::NotSent:
      return os << "NotSent";
  }
  // Reached only by a value outside the enumeration, such as one cast from an int. Leaving out a
  // default case lets the compiler warn when a new status is not handled.
  return os << "Status(" << static_cast<int>(s) << ")";
}

bool Outcome::OK() const { return Status == Status::Accepted || Status == Status::CommitAccepted; }

Outcome uncertain(std::string_view reason) {
  return Outcome{.Status = Status::Uncertain, .Text = "delivery uncertain: " + std::string(reason)};
}

std::string itoa(int64_t n) { return std::to_string(n); }

// ---- ACK parsing ----

bool isLineBreak(char c) { return hl7::IsLineBreak(c); }

std::string fieldAt(const std::vector<std::string_view>& pieces, size_t pos) {
  return hl7::FieldAt(pieces, pos);
}

std::string errSummary(const std::vector<std::string_view>& pieces, std::string_view component,
                       FieldGetter field) {
  return hl7::ErrSummary(pieces, component, field);
}

Ack ParseAck(std::string_view payload) { return hl7::ParseAck(payload); }

// ---- ACK classification ----

namespace {

constexpr std::string_view kCommitSentence =
    "commit ACK: the receiver has the message; it does not say what the application did";

}  // namespace

// The checks run from the least evidence to the most: an MSA segment, a known code, the right
// control ID. Only after all three does the code decide the status; until then the outcome is
// Uncertain, because the reply proves nothing about this message.
Outcome Classify(std::string_view payload, std::string_view sentControlID) {
  Ack ack = ParseAck(payload);
  if (!ack.HasMSA) return uncertain("the ACK has no MSA segment");
  if (!hl7::IsAckCode(ack.Code)) return uncertain("the ACK code in MSA-1 is not recognised");
  // If MS2 was sent and the reply is AA for MS1, the result is Uncertain even though the code is
  // positive. Desynced tells the caller that replies and messages are no longer in step on the
  // connection.
  if (ack.ControlID != sentControlID) {
    Outcome out = uncertain(platform::Sprintf(
        "ACK %s names control id %s, but the message sent was %s", ack.Code,
        ack.ControlID.empty() ? std::string_view("(empty)") : std::string_view(ack.ControlID),
        sentControlID));
    out.Code = ack.Code;
    out.Desynced = true;
    return out;
  }

  Outcome out{.Code = ack.Code, .Text = ack.Text, .Err = ack.Err};
  if (ack.Code == "AA") {
    out.Status = Status::Accepted;
  } else if (ack.Code == "CA") {
    out.Status = Status::CommitAccepted;
    // The receiver's own text comes first, with the explanation in brackets after it, so a CA is
    // not mistaken for the application's answer.
    if (out.Text.empty()) {
      out.Text = kCommitSentence;
    } else {
      out.Text += " (";
      out.Text += kCommitSentence;
      out.Text += ")";
    }
  } else {
    out.Status = Status::Negative;
  }
  // An empty text can only come from AA or a negative code by now, as CA was given its sentence
  // above.
  if (out.Text.empty()) out.Text = ackCodeText(out.Code);
  return out;
}

// ---- Control IDs ----

namespace {

// The process's generator, from 1: the numbers of the wall clock in nanoseconds are far above.
hl7::ControlIDs& processIDs() {
  // Created on first use, which C++ makes safe between threads. NewControlNumber and
  // newControlIDAt both draw on it, so they share one sequence.
  static hl7::ControlIDs ids("MS");
  return ids;
}

}  // namespace

void appendControlIDText(std::string& out, int64_t n) { hl7::AppendControlID(out, "MS", n); }

std::string controlIDText(int64_t n) {
  std::string out;
  appendControlIDText(out, n);
  return out;
}

std::string newControlIDAt(int64_t nowNanos) {
  return controlIDText(processIDs().NextNumber(nowNanos));
}

int64_t NewControlNumber(const platform::Clock& clock) {
  // The clock is read under the lock, so the numbers follow the order in which calls took it.
  return processIDs().NextNumberAt([&clock] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Wall().time_since_epoch())
        .count();
  });
}

std::string NewControlID(const platform::Clock& clock) {
  return controlIDText(NewControlNumber(clock));
}

ErrorOr<std::string> RewriteControlID(std::string_view message, std::string_view id) {
  // The MSH segment runs to the first CR. The rest keeps that CR at its front and is appended
  // untouched; without a CR the whole message is treated as MSH and the rest is empty.
  size_t cr = message.find('\r');
  std::string_view first = message.substr(0, cr);
  std::string_view rest = cr == std::string_view::npos ? std::string_view() : message.substr(cr);
  std::optional<char> sep = first.starts_with("MSH") ? separatorOf(first) : std::nullopt;
  if (!sep) return platform::Fail(Error::New("the message has no MSH segment"));
  std::vector<std::string_view> pieces = platform::SplitAll(first, *sep);
  // MSH-1 is the separator itself, so MSH-n stands at index n - 1: index 0 is "MSH", index 1 is
  // MSH-2 and index 9 is MSH-10. Ten pieces are therefore the least that will do, though MSH-10
  // itself may be empty.
  if (pieces.size() < 10) return platform::Fail(Error::New("the MSH segment has no MSH-10"));

  std::string out;
  out.reserve(message.size() + id.size());
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) out += *sep;
    out += i == 9 ? id : pieces[i];
  }
  out += rest;
  return out;
}

// ---- Sample messages ----

namespace {

std::string joinedSampleTypes() {
  std::string out;
  for (std::string_view t : sampleTypes) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// Carries no CR of its own; the text appended after it starts with one.
constexpr std::string_view kSamplePID =
    "PID|1||TEST000123^^^DEMOCLINIC^MR||TESTPATIENT^SYNTHETIC^A||19800101|U|||"
    "123 TEST ST^^SPRINGFIELD^ZZ^00000||5550000000";

}  // namespace

ErrorOr<std::string> BuildSample(std::string_view type, std::string_view controlID,
                                 std::chrono::system_clock::time_point at) {
  // " adt^a04 " becomes "ADT^A04" for the lookup and the message, while the error quotes the type
  // as it was given.
  std::string norm = platform::ToUpper(platform::Trim(type));
  std::string ts = hl7::Timestamp(at);
  bool known = false;
  for (std::string_view t : sampleTypes) known = known || t == norm;
  if (!known) {
    return platform::Fail(
        platform::Errorf("unknown sample type %q: use one of %s", type, joinedSampleTypes()));
  }

  bool oru = norm == "ORU^R01";
  std::string msg = "MSH|^~\\&|TRELLAN|DEMOCLINIC|QUORVEL|QUORVEL|";
  msg += ts;
  msg += "||";
  msg += norm;
  // A04 and A08 use the message structure ADT_A01 as well, so the structure does not follow the
  // event.
  msg += oru ? "^ORU_R01|" : "^ADT_A01|";
  msg += controlID;
  msg += "|T|2.5.1\r";
  if (oru) {
    msg += kSamplePID;
    msg += "\rOBR|1|TESTORD1||TEST^SYNTHETIC PANEL|||";
    msg += ts;
    msg += "\rOBX|1|NM|TEST^SYNTHETIC RESULT||42|mg/dL|10-50|N|||F\r";
  } else {
    msg += "EVN|";
    // The event code is the last three characters, "A04" of "ADT^A04"; the lookup above has
    // ensured that the type is long enough.
    msg += std::string_view(norm).substr(norm.size() - 3);
    msg += "|";
    msg += ts;
    msg += "\r";
    msg += kSamplePID;
    msg += "\rPV1|1|";
    // PV1-2 is the patient class: a registration (A04) is an outpatient, the other ADT samples are
    // inpatients.
    msg += norm == "ADT^A04" ? "O" : "I";
    msg += "|4W^401^A^DEMOCLINIC||||1234^TESTDOC^ALPHA\r";
  }
  return msg;
}

}  // namespace trellan
