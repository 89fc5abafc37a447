// Feeds arbitrary bytes to ParseAck and Classify and checks what every verdict must hold.
// The input up to its first NUL is the control ID that was sent, the rest is the ACK payload;
// without a NUL the whole input is the payload and the sent control ID is empty.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "tools/trellan/hl7.h"

namespace {

// Parses one payload with ParseAck, judges the same payload with Classify, and uses the parsed Ack
// as the reference for the Outcome. The Ack is first held to its own rules, then the verdict is
// compared with it and with the sent control ID. A broken rule prints its text and aborts, which
// the fuzzer reports as a crash.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "ack_fuzz: invariant broken: %s\n", what);
  std::abort();
}

bool isCode(std::string_view code) {
  return code == "AA" || code == "AE" || code == "AR" || code == "CA" || code == "CE" ||
         code == "CR";
}

bool trimmed(std::string_view s) { return platform::Trim(s) == s; }

bool oneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view sent;
  std::string_view payload = input;
  // Only the first NUL separates: M1, NUL, MSA|AA|M1 gives sent M1 and payload MSA|AA|M1, and
  // later NULs stay in the payload.
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    sent = input.substr(0, nul);
    payload = input.substr(nul + 1);
  }

  trellan::Ack ack = trellan::ParseAck(payload);
  check(trimmed(ack.Code) && trimmed(ack.ControlID) && trimmed(ack.Text), "MSA fields are trimmed");
  check(oneLine(ack.Code) && oneLine(ack.ControlID) && oneLine(ack.Text) && oneLine(ack.Err),
        "Ack texts are single lines");
  check(platform::ToUpper(ack.Code) == ack.Code, "Code is upper case");
  // This works in one direction only: the letters MSA may also stand inside a field, so finding
  // them proves nothing, while their absence rules the segment out.
  if (payload.find("MSA") == std::string_view::npos) {
    check(!ack.HasMSA, "no MSA bytes gives no MSA");
  }
  if (!ack.HasMSA) {
    check(ack.Code.empty() && ack.ControlID.empty() && ack.Text.empty(),
          "no MSA gives empty MSA fields");
  }
  if (payload.find("ERR") == std::string_view::npos) check(ack.Err.empty(), "no ERR, no Err");

  trellan::Outcome out = trellan::Classify(payload, sent);
  // The checks below lean on the numeric order of Status: up to 1 may be OK, up to 2 is an answer.
  // Reordering the enum would change what they test.
  int status = static_cast<int>(out.Status);
  check(status >= 0 && status <= 3, "Classify gives a status from Accepted to Uncertain");
  check(!out.Text.empty(), "Text is never empty");
  if (out.Status == trellan::Status::Uncertain) {
    check(out.Text.starts_with("delivery uncertain: "), "Uncertain text has its prefix");
  }
  check(out.Code.empty() || isCode(out.Code), "Code is empty or one of the six");
  if (status <= 2) {
    check(isCode(out.Code) && !out.Desynced, "an answer carries its code and no desync");
    check(out.Code == ack.Code && ack.ControlID == sent, "an answer rests on a matching ACK");
    check(out.Err == ack.Err, "an answer carries the ERR summary");
    bool commit = out.Code == "CA";
    // For AE, AR, CE and CR both right-hand sides are false, so the status can be neither Accepted
    // nor CommitAccepted.
    check((out.Status == trellan::Status::Accepted) == (out.Code == "AA") &&
              (out.Status == trellan::Status::CommitAccepted) == commit,
          "the status follows the code");
  }
  if (out.Desynced) {
    check(out.Status == trellan::Status::Uncertain && out.Err.empty() && isCode(out.Code),
          "Desynced is Uncertain with a code and no Err");
  }
  if (!out.Err.empty()) check(status <= 2, "Err only on an answer");
  check(!out.OK() || status <= 1, "OK only for Accepted and CommitAccepted");
  return 0;
}
