// TEMPORARY: a stand-in for the ACK classifier until the real one lands in hl7.cc. Delete
// this file when it does. Enough for the transport tests: no MSA, unknown code, another
// control id, and the six codes with their plain meanings.

#include <string>
#include <string_view>

#include "platform/text.h"
#include "tools/trellan/hl7.h"

namespace trellan {

Outcome Classify(std::string_view payload, std::string_view sentControlID) {
  for (std::string_view line : platform::SplitAll(payload, '\r')) {
    line = platform::TrimLeftBytes(line, " \t\x0b\n");
    if (line.size() < 4 || line.substr(0, 3) != "MSA") continue;
    std::vector<std::string_view> f = platform::SplitAll(line, line[3]);
    auto field = [&](size_t i) {
      return i < f.size() ? std::string(platform::Trim(f[i])) : std::string();
    };
    std::string code = platform::ToUpper(field(1));
    std::string id = field(2);
    if (code != "AA" && code != "CA" && code != "AE" && code != "AR" && code != "CE" &&
        code != "CR") {
      return uncertain("the ACK code in MSA-1 is not recognised");
    }
    if (id != sentControlID) {
      Outcome o =
          uncertain(platform::Sprintf("ACK %s names control id %s, but the message sent was %s",
                                      code, id.empty() ? "(empty)" : id, sentControlID));
      o.Code = code;
      o.Desynced = true;
      return o;
    }
    Outcome o{.Code = code, .Text = field(3)};
    o.Status = code == "AA"   ? Status::Accepted
               : code == "CA" ? Status::CommitAccepted
                              : Status::Negative;
    if (o.Text.empty()) o.Text = code == "AA" ? "Message accepted" : code;
    return o;
  }
  return uncertain("the ACK has no MSA segment");
}

}  // namespace trellan
