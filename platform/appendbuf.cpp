// The appends that wait. A file named with plBufferAppends (a data file)
// keeps the records appended at its end in one buffer of at most
// TAIL_BYTES, written in one call when it is full, before any other write
// of the file (its header above all), before a read of its bytes, and at
// every sync and close. It never reaches past the file-size limit, so that
// no append that waited meets that limit later; the bytes past it go
// straight through and fail there, as without the buffer.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_int.h"

namespace dbmove::pio {

namespace {

constexpr int32_t TAIL_BYTES = 1 << 20;

// Whether n bytes written at off can wait in the tail: an append at the
// file's end, after the bytes before base, that fits under the limit.
bool tailTakes(CachedFile* f, int64_t off, int32_t n) {
  if (off < f->base || off != f->size || off + n > f->sizeLimit) return false;
  if (f->tailLen > 0 && f->tailLen + n > TAIL_BYTES) return false;
  if (n > TAIL_BYTES) return false;
  if (f->tail == nullptr) f->tail = static_cast<uint8_t*>(ownAlloc(TAIL_BYTES));
  return f->tail != nullptr;
}

}  // namespace

// What was not written keeps waiting, for the next try to report again.
int flushTail(CachedFile* f, int* err) {
  if (f->tailLen == 0) return 0;
  const int fd = f->writer;
  if (fd < 0) {
    *err = EBADF;
    return -1;
  }
  const int32_t w = pwriteAll(fd, f->tail, f->tailLen, f->tailAt, err);
  if (w > 0) {
    // The writer is a descriptor opened through the platform that holds f.
    if (Descriptor* d = descriptorOf(fd)) wroteThrough(fd, *d, f->tailAt, w);
    std::memmove(f->tail, f->tail + w, static_cast<size_t>(f->tailLen - w));
    f->tailAt += w;
    f->tailLen -= w;
  }
  return f->tailLen == 0 ? 0 : -1;
}

void tailFree(CachedFile* f) {
  plFree(f->tail);
  f->tail = nullptr;
  f->tailLen = 0;
}

int32_t tailRead(int fd, Descriptor& d, uint8_t* buf, int32_t n, int* err) {
  CachedFile* f = d.file;
  if (f->tailLen > 0 && d.pos < f->tailAt + f->tailLen && d.pos + n > f->tailAt && flushTail(f, err) != 0) return -1;
  return preadAll(fd, buf, n, d.pos, err);
}

int32_t tailWrite(int fd, Descriptor& d, const uint8_t* buf, int32_t n, int* err) {
  CachedFile* f = d.file;
  const int64_t off = d.pos;
  if (f->tailLen > 0 && !(off == f->size && f->tailLen + n <= TAIL_BYTES && off + n <= f->sizeLimit)) {
    if (flushTail(f, err) != 0) return -1;
  }
  if (n > 0 && tailTakes(f, off, n)) {
    if (f->tailLen == 0) f->tailAt = off;
    std::memcpy(f->tail + f->tailLen, buf, static_cast<size_t>(n));
    f->tailLen += n;
    f->size = off + n;
    return n;
  }
  const int32_t w = pwriteAll(fd, buf, n, off, err);
  if (w > 0) {
    wroteThrough(fd, d, off, w);
    f->size = std::max(f->size, off + w);
  }
  return w;
}

}  // namespace dbmove::pio

int plBufferAppends(int fd, int32_t base) {
  pio::Descriptor* d = pio::descriptorOf(fd);
  if (d == nullptr || !d->writable || base < 0) return -1;
  if (d->file != nullptr) return d->file->unit == 0 && d->file->base == base ? 0 : -1;
  if (!pio::cacheOn()) return -1;  // the cache is off: so are the appends that wait
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  struct rlimit limit;
  int64_t sizeLimit = INT64_MAX;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    sizeLimit = static_cast<int64_t>(limit.rlim_cur);
  return pio::share(fd, *d, st, base, 0, sizeLimit);
}
