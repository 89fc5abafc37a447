/*
 * Builds the status text from a tally and keeps it as one line on a terminal among other output.
 * Update, Show and SleepUntil all reach the screen through draw(), and each asks drawable() first.
 * Whoever writes other text to the same terminal calls Hide before it and Show after it; between
 * the two, visible_ is false and an Update would draw again. Finish is final, since drawable()
 * stays false from then on.
 */
#include "tools/trellan/progress.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/terminal.h"
#include "tools/trellan/send.h"

namespace trellan {

namespace {

using namespace std::chrono_literals;

// Carriage return, then erase to the end of the line: all a terminal is asked to do.
constexpr std::string_view kErase = "\r\x1b[K";

// The number with a comma between groups of three digits: 61,230.
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); i++) {
    // Counts the digits still to come: in 61230 the comma goes before index 2, where 5 - 2 = 3
    // remain.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

ProgressTerminal DetectTerminal(int outFd, int errFd) {
  const char* term = std::getenv("TERM");
  if (!platform::IsTerminal(errFd) || term == nullptr || *term == '\0' ||
      std::string_view(term) == "dumb") {
    return {};
  }
  return ProgressTerminal{.on = true,
                          .sharesOutput = platform::SameTerminal(outFd, errFd),
                          .width = [errFd] { return platform::TerminalWidth(errFd); }};
}

std::string ProgressText(const Tally& tally, int64_t total, Nanos elapsed, Nanos left) {
  std::string text = grouped(tally.messages) + "/" + grouped(total);
  for (size_t i = 0; i < hl7::kAckCodes.size(); i++) {
    if (tally.codes[i] == 0) continue;
    text += "  ";
    text += hl7::kAckCodes[i];
    text += ' ';
    text += grouped(tally.codes[i]);
  }
  text += "  --  " + grouped(tally.errors);
  text += "   " + platform::DurationText(std::chrono::floor<std::chrono::seconds>(elapsed));
  if (tally.messages >= total) {
    text += ", 0s left";  // also when a stop ended the run ahead of its schedule
  } else if (left < 0ns) {
    text += ", behind schedule";
  } else {
    Nanos due = left;
    text += ", " + platform::DurationText(std::chrono::ceil<std::chrono::seconds>(due)) + " left";
  }
  return text;
}

// Members are initialised in the order the class declares them, so now_ is ready when start_ calls
// it. The stream and the tally are held by reference and must outlive this object, whose
// destructor may still write.
Progress::Progress(std::ostream& errOut, ProgressTerminal terminal, const Tally& tally,
                   int64_t total, Nanos interval, std::function<TimePoint()> now)
    : errOut_(errOut),
      terminal_(std::move(terminal)),
      tally_(tally),
      total_(total),
      interval_(interval),
      now_(std::move(now)),
      start_(now_()),
      lastDraw_(start_) {}

Progress::~Progress() { Finish(); }

void Progress::Update() {
  if (!drawable()) return;
  if (visible_ && now_() - lastDraw_ < 1s && tally_.messages < total_) return;
  draw();
}

void Progress::Hide() {
  if (!visible_) return;
  write(std::string(kErase));
  visible_ = false;
}

void Progress::Show(bool lineEnded) {
  midLine_ = !lineEnded;
  // Without an earlier draw nothing appears here; the first one is left to Update or SleepUntil.
  if (drawn_ && drawable()) draw();
}

void Progress::Finish() {
  Hide();
  finished_ = true;
}

void Progress::SleepUntil(TimePoint t, const std::function<void(TimePoint)>& sleep,
                          const std::function<bool()>& stopped) {
  for (;;) {
    TimePoint now = now_();
    if (now >= t) return;
    if (!drawable()) {
      sleep(t);
      return;
    }
    TimePoint next = lastDraw_ + 1s;
    if (next > now) {
      // Wakes at the next redraw or at t, whichever is first. With t 3.5 s after the last draw, it
      // sleeps to 1, 2, 3 and 3.5 s.
      sleep(std::min(t, next));
      if (stopped && stopped()) return;
    }
    Update();
  }
}

void Progress::draw() {
  TimePoint now = now_();
  // Messages count from 0, so the last of 30 sent 100 ms apart is due 2.9 s after the start.
  TimePoint lastDue = dueTime(start_, interval_, total_ - 1);
  std::string text = ProgressText(tally_, total_, now - start_, lastDue - now);
  // A line as wide as the terminal would wrap, and erase-line would reach only its last row.
  int width = terminal_.width ? terminal_.width() : 0;
  if (width > 1 && text.size() >= static_cast<size_t>(width)) text.resize(width - 1);
  std::string bytes = "\r" + text + "\x1b[K";
  write(bytes);
  lastDraw_ = now;
  drawn_ = true;
  visible_ = true;
}

void Progress::write(const std::string& bytes) {
  errOut_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  errOut_.flush();
}

}  // namespace trellan
