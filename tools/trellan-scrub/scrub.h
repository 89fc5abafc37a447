#pragma once

// Scrubbing one message: every value the table names replaced by its stand-in, then the check
// after, which looks for each replaced value anywhere else in the message.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "tools/trellan-scrub/dates.h"
#include "tools/trellan-scrub/rules.h"
#include "tools/trellan-scrub/standin.h"

namespace scrub {

struct Settings {
  std::vector<Entry> table = DefaultTable();
  bool ids = false;        // control IDs too (MSH-10, and MSA-2 of ACKs)
  bool keepText = false;   // free text kept, the values found in it replaced
  bool checkOnly = false;  // the check after reports what it finds and leaves it
  Day today;               // the day ages are reckoned on when MSH-7 gives none
};

// A value of an identifying field found elsewhere in the scrubbed message.
struct Leftover {
  std::string field;  // where the value stood: "PID-5.1", "NK1[2]-2.2"
  std::string where;  // where it was also found: "NTE[2]-3", "ZPI-4"
};

struct Scrubbed {
  std::string message;  // the message with its values replaced; line ends as they were
  std::vector<Leftover> leftovers;
};

// Scrubs messages one at a time with one table and one set of stand-ins.
class Scrubber {
 public:
  // `standIns` must outlive the scrubber.
  Scrubber(Settings settings, StandIns& standIns);

  // The message (its segments ended by CR, LF or CR LF) scrubbed. Error: the model's, for
  // bytes that are not a message ("no MSH segment with a field separator").
  platform::ErrorOr<Scrubbed> Scrub(std::string_view message);

 private:
  Settings settings_;
  StandIns* standIns_;
  // The entries of each segment name, by index into the table.
  std::vector<std::pair<std::string, std::vector<size_t>>> bySegment_;
};

}  // namespace scrub
