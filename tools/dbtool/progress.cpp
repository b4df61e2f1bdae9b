// The progress line of dbtool's long commands (see progress.h). It is drawn
// with a carriage return and spaces over the rest of the last line drawn, no
// terminal escapes, and cut to the terminal's width so that it never wraps.
#include "tools/dbtool/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

constexpr int64_t FIRST_MS = 500;      // no line for work shorter than this
constexpr int64_t INTERVAL_MS = 200;   // at most 5 updates a second
constexpr int64_t LOOK_MIN_MS = 5;     // the stride doubles when looks come faster,
constexpr int64_t LOOK_MAX_MS = 20;    // and halves when they come slower
constexpr int64_t MAX_STRIDE = 1 << 20;

bool quietAll = false;
int64_t (*clockMs)() = nullptr;
// The line on the terminal: whose it is (only compared, never followed) and
// how many characters it holds; 0 when none is shown.
const Progress* owner = nullptr;
int drawnLen = 0;
int width = 80;

int64_t now() {
  if (clockMs != nullptr) return clockMs();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int terminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col;
  return 80;
}

// "17 s left", "4 min left", "3 h left": whole units, rounded up.
std::string timeLeft(int64_t seconds) {
  if (seconds < 100) return std::to_string(seconds) + " s left";
  int64_t minutes = (seconds + 59) / 60;
  if (minutes < 120) return std::to_string(minutes) + " min left";
  return std::to_string((minutes + 59) / 60) + " h left";
}

std::string lineText(const Progress* p, int64_t done, int64_t ms) {
  int64_t total = p->shownTotal > 0 ? p->shownTotal : p->total;
  if (p->shownTotal > 0 && p->total > 0) done = static_cast<int64_t>(static_cast<double>(done) * total / p->total);
  std::string s = std::string("dbtool: ") + p->what + ": " + std::to_string(done);
  // A damaged file can hold more than its header counts: then the total
  // means nothing.
  if (done <= total) s += " of " + std::to_string(total);
  s += " records";
  int64_t rate = ms > 0 ? done * 1000 / ms : 0;
  if (rate > 0) {
    s += ", " + std::to_string(rate) + "/s";
    if (done <= total) s += ", " + timeLeft((total - done + rate - 1) / rate);
  }
  return s;
}

void put(const std::string& text) {
  // Through the same stream as the other lines of standard error, after
  // what waits for standard output.
  plErr("%s", text.c_str());
}

void draw(const Progress* p, int64_t done, int64_t ms) {
  std::string s = lineText(p, done, ms);
  if (static_cast<int>(s.size()) > width - 1) s.resize(static_cast<size_t>(width - 1));
  int len = static_cast<int>(s.size());
  std::string out = "\r" + s;
  if (drawnLen > len) out.append(static_cast<size_t>(drawnLen - len), ' ');  // the rest of a longer line
  put(out);
  owner = p;
  drawnLen = len;
}

}  // namespace

void progressQuiet(bool quiet) { quietAll = quiet; }

void progressClock(int64_t (*nowMs)()) { clockMs = nowMs; }

void progressStart(Progress* p, const char* what, int64_t total) {
  *p = Progress{};
  p->what = what;
  p->total = total;
  p->active = !quietAll && isatty(STDERR_FILENO) == 1;
  if (!p->active) return;
  width = terminalWidth();
  p->startMs = p->lastLookMs = now();
  p->next = 1;
}

void progressShowAs(Progress* p, int64_t records) { p->shownTotal = records; }

void progressLook(Progress* p, int64_t done) {
  if (!p->active) {
    p->next = INT64_MAX;
    return;
  }
  int64_t t = now();
  int64_t since = t - p->lastLookMs;
  if (since < LOOK_MIN_MS && p->stride < MAX_STRIDE) p->stride *= 2;
  else if (since > LOOK_MAX_MS && p->stride > 1) p->stride /= 2;
  p->lastLookMs = t;
  p->next = done + p->stride;
  if (t - p->startMs < FIRST_MS) return;
  if (p->lastDrawMs >= 0 && t - p->lastDrawMs < INTERVAL_MS) return;
  draw(p, done, t - p->startMs);
  p->lastDrawMs = t;
}

void progressHide() {
  if (owner == nullptr) return;
  put("\r" + std::string(static_cast<size_t>(drawnLen), ' ') + "\r");
  owner = nullptr;
  drawnLen = 0;
}

void progressEnd(Progress* p) {
  if (owner == p) progressHide();
  p->active = false;
  p->next = INT64_MAX;
}
