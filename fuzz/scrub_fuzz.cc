// Feeds arbitrary bytes to the scrubber as one message: it must never crash, its output must
// parse again into the same segments and fields, and grow only by what stand-ins may add.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "hl7/message.h"
#include "platform/hmac.h"
#include "tools/trellan-scrub/scrub.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "scrub_fuzz: %s\n", what);
    std::abort();
  }
}

struct World {
  std::unique_ptr<platform::Hmac> hmac = *platform::Hmac::New("the key of the scrub fuzz target");
  scrub::StandIns standIns{*hmac};
  scrub::Scrubber plain{scrub::Settings{.today = {2025, 1, 1}}, standIns};
  scrub::Scrubber kept{scrub::Settings{.ids = true, .keepText = true, .today = {2025, 1, 1}},
                       standIns};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::ErrorOr<hl7::Message> original = hl7::Message::Parse(input);
  for (scrub::Scrubber* s : {&world->plain, &world->kept}) {
    platform::ErrorOr<scrub::Scrubbed> got = s->Scrub(input);
    require(got.has_value() == original.has_value(), "scrubbed what the model refuses, or not");
    if (!got) continue;
    // A stand-in is at most a street line or a name for one byte, and its escapes.
    require(got->message.size() <= 40 * input.size() + 1024, "the output grew without bound");
    platform::ErrorOr<hl7::Message> again = hl7::Message::Parse(got->message);
    require(again.has_value(), "the output does not parse");
    std::vector<hl7::Part> a = original->Segments(), b = again->Segments();
    require(a.size() == b.size(), "the number of segments changed");
    for (size_t i = 0; i < a.size(); ++i) {
      require(original->SegmentName(a[i]) == again->SegmentName(b[i]), "a segment was renamed");
      require(original->FieldCount(a[i]) == again->FieldCount(b[i]),
              "the number of fields changed");
    }
  }
  return 0;
}
