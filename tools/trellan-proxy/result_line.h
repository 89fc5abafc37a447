#pragma once

// One result line of the proxy's standard output, and its text.

#include <optional>
#include <string>
#include <vector>

#include "platform/time_text.h"

namespace proxy {

using platform::Nanos;

// One line of standard output, for a message or an ACK:
//   AA  MSG00042  ADT^A01  3.2 ms  192.0.2.7:40312
//   --  MSG00043  ADT^A01  no ACK after 30s  192.0.2.7:40312
//   AA  MSG00044  ADT^A01  48.0 ms  192.0.2.7:40312  (application ACK)
//   AA  MSG00099  ACK^A01^ACK  192.0.2.7:40312  [matches no message awaiting an ACK; ...]
struct Line {
  std::string code;       // the ACK code, "--" when none came
  std::string controlID;  // the message's MSH-10 (for an ACK of its own, its MSA-2)
  std::string type;       // MSH-9
  std::optional<Nanos> latency;
  std::string instead;  // said where the latency stands when there is none
  std::string sender;
  bool applicationAck = false;
  std::vector<std::string> problems;
};

// The line and its line end. What came off the wire is shown with its control bytes named.
std::string LineText(const Line& l);
// The same, appended to `out`.
void AppendLineText(std::string& out, const Line& l);

// "3.2 ms": a duration in milliseconds with one decimal.
std::string Millis(Nanos d);

}  // namespace proxy
