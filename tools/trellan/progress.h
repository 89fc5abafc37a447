#pragma once

// The status line of a run whose standard error is a terminal: one line at the bottom that
// says how far the run has come, redrawn as results arrive, erased before anything else is
// written to that terminal and gone when the run ends. Only carriage return and erase-line
// are written, no colour.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "platform/conn.h"
#include "platform/text.h"
#include "tools/trellan/tally.h"

namespace trellan {

using platform::Nanos;
using platform::TimePoint;

// Where the status line may be drawn.
struct ProgressTerminal {
  bool on = false;             // standard error is a terminal that takes CR and erase-line
  bool sharesOutput = false;   // standard output writes to that same terminal
  std::function<int()> width;  // its width in columns now; empty or 0: unknown
};

// The status line for standard error (`errFd`): on when it is a terminal and TERM names one
// that is not "dumb"; sharesOutput when standard output (`outFd`) is that terminal too.
ProgressTerminal DetectTerminal(int outFd, int errFd);

// "61,230/100,000  AA 61,228  AE 2  --  0   10m12s, 6m28s left": messages done of `total`,
// each code counted so far in the order AA, CA, AE, AR, CE, CR, the results without a code
// after "--", the time since sending began (whole seconds, cut down) and the time until the
// last message is due (whole seconds, rounded up; 0s once every message has its result), or
// "behind schedule" when that time has passed and messages remain.
std::string ProgressText(const Tally& tally, int64_t total, Nanos elapsed, Nanos left);

// The status line of one run. Reads `tally` whenever it draws; `now` is the send loop's clock.
// Does nothing at all when the terminal is off.
class Progress {
 public:
  Progress(std::ostream& errOut, ProgressTerminal terminal, const Tally& tally, int64_t total,
           Nanos interval, std::function<TimePoint()> now);
  ~Progress();  // erases the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Draws the line when it is not shown, when a second has passed since it was last drawn,
  // or when every message has its result.
  void Update();
  // Erases the line before something else is written to the terminal.
  void Hide();
  // Draws it again after that. `lineEnded`: what was written ended with a line end; the line
  // waits for one, as drawing it would overwrite the text on the cursor's line.
  void Show(bool lineEnded);
  // Erases the line for good: the run is over.
  void Finish();
  // Sleeps with `sleep` until `t`, drawing the line each second meanwhile; returns early once
  // `stopped` says so.
  void SleepUntil(TimePoint t, const std::function<void(TimePoint)>& sleep,
                  const std::function<bool()>& stopped);

 private:
  bool drawable() const { return terminal_.on && !finished_ && !midLine_; }
  void draw();
  void write(const std::string& bytes);

  std::ostream& errOut_;
  ProgressTerminal terminal_;
  const Tally& tally_;
  int64_t total_;
  Nanos interval_;
  std::function<TimePoint()> now_;
  TimePoint start_;
  TimePoint lastDraw_;
  bool drawn_ = false;    // drawn at least once
  bool visible_ = false;  // on the screen now
  bool midLine_ = false;  // standard output left the cursor inside a line of the terminal
  bool finished_ = false;
};

}  // namespace trellan
