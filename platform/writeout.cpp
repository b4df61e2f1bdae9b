// The write-out hints for runs written straight through.
//
// A file written straight through (data records, one after another) is
// synced once, at its end: without a word from us the system would keep
// the whole run in memory until then and make that sync wait for all of
// it. So each time a run has grown by a few MiB, the system is asked
// (sync_file_range, which waits for nothing; Linux only, elsewhere the
// sync at the end does it all) to start writing out its older part, which
// then goes to the disk while the program works on.
// That moves no byte and promises nothing (the sync is still what makes
// the file durable); the part kept back stays well behind the end, so
// that no write waits for a page being written out.
#include <fcntl.h>

#include "platform/platform_int.h"

namespace dbmove::pio {

namespace {

constexpr int64_t WRITE_OUT_BYTES = int64_t{4} << 20;
constexpr int64_t PAGE_MASK = ~int64_t{4095};

}  // namespace

void wroteThrough(int fd, Descriptor& d, int64_t off, int32_t n) {
  if (n <= 0) return;
  if (off != d.runEnd) d.runStart = off;  // not after the last write: a new run
  d.runEnd = off + n;
  if (d.runEnd - d.runStart < 2 * WRITE_OUT_BYTES) return;
  const int64_t from = d.runStart & PAGE_MASK;
  const int64_t to = (d.runEnd - WRITE_OUT_BYTES) & PAGE_MASK;
#if defined(__linux__) && !defined(DBMOVE_NO_WRITE_OUT)
  // A hint: where it fails, the sync at the end writes those bytes.
  (void)::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)from;
#endif
  d.runStart = to;
}

}  // namespace dbmove::pio
