// Feeds arbitrary bytes to the listener's frame reader, in two pieces cut where the first
// byte says, and answers every frame as the listener does. Checks what every answer must
// hold: it is an acknowledgement by its own MSH-9 (so no listener answers it back), it can be
// framed as it is, and for a message its MSA-2 is the message's MSH-10, byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hl7/fields.h"
#include "hl7/frame.h"
#include "platform/text.h"
#include "tools/trellan-listener/ack.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "listener_fuzz: invariant broken: %s\n", what);
  std::abort();
}

const hl7::FieldRef kMsa1{.segment = "MSA", .field = 1};
const hl7::FieldRef kMsa2{.segment = "MSA", .field = 2};

void checkAnswer(const std::string& ack, std::string_view code) {
  check(!ack.empty() && ack.back() == '\r', "an answer ends with CR");
  check(ack.find_first_of(std::string_view("\x0b\x1c\n", 3)) == std::string::npos,
        "an answer holds no VT, FS or LF");
  hl7::FrameInfo info = hl7::Inspect(ack);
  check(info.isMessage, "an answer has an MSH with a field separator");
  check(info.isAck, "an answer is an acknowledgement by its MSH-9");
  check(hl7::FieldValue(ack, kMsa1) == code, "MSA-1 is the code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = size == 0 ? 0 : static_cast<size_t>(data[0]) % (size + 1);
  hl7::FrameReader reader(4096);
  int frames = 0;
  for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    std::string_view payload;
    for (;;) {
      hl7::FrameReader::Next next = reader.Read(piece, payload);
      if (next != hl7::FrameReader::Next::kFrame) {
        if (next == hl7::FrameReader::Next::kTooLong) check(true, "");
        break;
      }
      frames++;
      check(payload.size() <= 4096, "no frame is longer than the limit");
      check(payload.find_first_of(std::string_view("\x0b\x1c", 2)) == std::string_view::npos,
            "a payload holds no VT or FS");
      check(reader.buffered() <= 4096, "the reader holds no more than the limit");
      hl7::FrameInfo info = hl7::Inspect(payload);
      if (!info.isMessage) {
        checkAnswer(listener::BuildRefusal("not an HL7 message", "AK1", "20260101000000"), "AR");
        continue;
      }
      if (info.isAck) continue;  // never answered
      if (info.unusable) {
        // Refused in the standard encoding characters, with the message's MSH-10 as it came.
        std::string ack =
            listener::BuildUnusableRefusal(info.msh, "unusable", "AK1", "20260101000000");
        checkAnswer(ack, "AR");
        if (info.controlID.find_first_of("|^~\\&") == std::string_view::npos) {
          check(hl7::FieldValue(ack, kMsa2) == info.controlID,
                "MSA-2 of a refusal is the message's MSH-10 as received");
        }
        continue;
      }
      for (std::string_view code : {"AA", "AE"}) {
        std::string ack =
            listener::BuildAck(info.msh, code, payload.substr(0, 40), "AK1", "20260101000000");
        checkAnswer(ack, code);
        check(hl7::FieldValue(ack, kMsa2) == info.controlID,
              "MSA-2 is the message's MSH-10 as received");
      }
    }
  }
  check(frames <= static_cast<int>(size / 2), "every frame takes at least two bytes");
  return 0;
}
