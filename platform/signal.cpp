// Process signals: a last word on the way out of an interrupted program, and
// a file-size limit that fails a write instead of ending the process.
//
// The text for an interrupt is prepared in advance by the program, outside
// the handler; the handler only write(2)s it, restores the default action
// and raises the signal again, so the process ends with the signal's status.
// Two buffers take turns: the one being filled is never the one the handler
// may be reading.
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "platform/platform.h"

namespace {

constexpr int INTERRUPT_TEXT = 1024;
constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP};

char texts[2][INTERRUPT_TEXT];
size_t lengths[2];
volatile sig_atomic_t shown = -1;  // buffer the handler writes; -1 = none
const volatile int32_t* counter = nullptr;

// What the handler writes: the text with each count byte replaced by the
// counter's digits, put together in a buffer of its own (no allocation).
size_t fillIn(const char* text, size_t n, char* out) {
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] != PL_INTERRUPT_COUNT) {
      out[k++] = text[i];
      continue;
    }
    int64_t v = counter != nullptr ? *counter : 0;
    char digits[12];
    int d = 0;
    if (v < 0) v = 0;
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (d > 0) out[k++] = digits[--d];
  }
  return k;
}

void onInterrupt(int sig) {
  int i = shown;
  if (i >= 0) {
    static char line[INTERRUPT_TEXT * 12];
    const char* p = line;
    size_t left = fillIn(texts[i], lengths[i], line);
    while (left > 0) {
      ssize_t n = ::write(2, p, left);
      if (n <= 0) break;  // nothing more can be said
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // SA_RESETHAND has restored the default action and SA_NODEFER lets the
  // signal through at once: the process ends here with its status.
  ::raise(sig);
}

}  // namespace

void plCatchInterrupts() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onInterrupt;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : CAUGHT) sigaction(sig, &sa, nullptr);
}

void plInterruptText(const char* text) {
  int next = shown == 0 ? 1 : 0;
  size_t n = std::strlen(text);
  if (n > INTERRUPT_TEXT) n = INTERRUPT_TEXT;
  std::memcpy(texts[next], text, n);
  lengths[next] = n;
  shown = n == 0 ? -1 : next;
}

void plDeferInterrupts(bool defer) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : CAUGHT) sigaddset(&set, sig);
  // Only the process's own thread is running; a signal that came while
  // deferred is delivered as soon as it is unblocked.
  sigprocmask(defer ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void plInterruptCount(const volatile int32_t* count) { counter = count; }

void plIgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }
