/*
 * Folds results one by one into running counts, from which the summary text and the exit status
 * are derived.
 */
#include "tools/trellan/tally.h"

#include "platform/text.h"

namespace trellan {

using platform::Sprintf;

void Tally::add(const Result& r) {
  messages++;
  if (!r.Outcome.OK()) allOK = false;
  // Statuses from 0 through Negative go on to be counted by code; the early return keeps an error
  // out of those counts.
  if (static_cast<int>(r.Outcome.Status) > static_cast<int>(Status::Negative) ||
      static_cast<int>(r.Outcome.Status) < 0) {
    errors++;
    return;
  }
  for (size_t i = 0; i < hl7::kAckCodes.size(); i++) {
    if (r.Outcome.Code == hl7::kAckCodes[i]) codes[i]++;
  }
}

std::string Tally::Summary(size_t rejected) const {
  std::string text;
  for (size_t i = 0; i < hl7::kAckCodes.size(); i++) {
    // Codes never seen are left out: 3 AA and 1 AE give "AA 3, AE 1".
    if (codes[i] == 0) continue;
    if (!text.empty()) text += ", ";
    text += Sprintf("%s %d", hl7::kAckCodes[i], codes[i]);
  }
  if (text.empty()) text = "no ACKs";
  return Sprintf("%d messages: %s; %d errors; %d rejected", messages, text, errors, rejected);
}

// One result that is not OK decides this for good, as add never sets allOK back to true.
int Tally::ExitCode(size_t rejected) const { return rejected > 0 || !allOK ? 1 : 0; }

}  // namespace trellan
