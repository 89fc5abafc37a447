/*
 * Formats each result as text and writes gathered output to its stream, with a status line sharing
 * the terminal hidden around the write.
 */
#include "tools/trellan/report.h"

#include <string_view>

#include "hl7/visible.h"

namespace trellan {

void LineBuffer::flush() {
  if (buf_.empty()) return;
  if (shared_ != nullptr) shared_->Hide();
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  out_.flush();
  // Must come before the clear: the last byte tells Show whether the chunk ended a line.
  if (shared_ != nullptr) shared_->Show(buf_.back() == '\n');
  buf_.clear();
}

void appendResult(std::string& out, bool verbose, const Result& r) {
  const Outcome& o = r.Outcome;
  if (verbose) {
    for (const std::string& skipped : r.Skipped) {
      out += '#';
      out += itoa(r.Index);
      out += " passed over a late application ACK: ";
      hl7::AppendNameControls(out, skipped);
      out += '\n';
    }
  }
  std::string_view code = o.Code.empty() ? std::string_view("--") : std::string_view(o.Code);
  hl7::AppendNameControls(out, code);
  // Pads the code to four columns, so "AA" gets two spaces; longer codes are not cut.
  if (code.size() < 4) out.append(4 - code.size(), ' ');
  hl7::AppendNameControls(out, r.ControlID);
  out += "  ";
  hl7::AppendNameControls(out, o.Text);
  if (o.Status == Status::Negative && !o.Err.empty()) {
    out += "  [ERR ";
    hl7::AppendNameControls(out, o.Err);
    out += ']';
  }
  out += '\n';
  if (verbose && !r.Raw.empty()) hl7::AppendVisible(out, r.Raw);
}

}  // namespace trellan
