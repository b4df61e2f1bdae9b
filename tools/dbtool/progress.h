// One line on standard error that updates in place while long work runs:
// "dbtool: load: 120000 of 1000000 records, 52000/s, 17 s left".
// Shown only when standard error is a terminal and not turned off (--quiet),
// first after half a second of work (a short run shows nothing), then at
// most 5 times a second; progressEnd clears it. A pipe or a file never gets
// a byte of it, so the output that scripts read stays as it was.
//
// One line is shown at a time: a Progress started while another is shown
// takes its place.
#pragma once

#include <cstdint>

struct Progress {
  const char* what = "";
  int64_t total = 0;
  int64_t next = INT64_MAX;  // progressStep looks at the clock once done reaches it
  int64_t stride = 1;        // steps between two looks at the clock
  bool active = false;       // a terminal, and not quiet
  int64_t shownTotal = 0;    // progressShowAs; 0: total
  int64_t startMs = 0, lastLookMs = 0, lastDrawMs = -1;
};

void progressStart(Progress* p, const char* what, int64_t total);
void progressLook(Progress* p, int64_t done);
// Cheap enough to call for every record (done: the steps done so far): the
// clock is read only every stride steps, a stride that adapts until that is
// about every 10 ms.
inline void progressStep(Progress* p, int64_t done) {
  if (done >= p->next) progressLook(p, done);
}
void progressEnd(Progress* p);
// --quiet of every command: no progress line from now on.
void progressQuiet(bool quiet);
// Clears the line while it is shown, before other output goes to the same
// terminal; the next update draws it again.
void progressHide();

// Work counted in steps of its own, shown as records: a check that passes
// over a database's records several times counts every step of every pass
// (the total given to progressStart) and shows them as that many records.
void progressShowAs(Progress* p, int64_t records);

// For the tests: the clock in milliseconds (nullptr: the steady clock).
void progressClock(int64_t (*nowMs)());
