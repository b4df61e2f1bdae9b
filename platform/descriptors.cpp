// The descriptor table beneath the file calls: each descriptor's position,
// kept here so that a seek costs no system call, and transfers at it with
// pread/pwrite, handed to the block cache or the append buffer when the
// descriptor's file is held by one of them. Also the table of those files:
// a file is known by its device and inode, so every descriptor of it
// (opened before or after it was named) shares one entry and sees the same
// bytes; the entry goes when the last descriptor that holds it is closed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform_int.h"

namespace dbmove::pio {

namespace {

constexpr int MAX_FDS = 4096;  // descriptors above this keep the plain calls
constexpr int MAX_CACHED_FILES = 32;

Descriptor fds[MAX_FDS];
CachedFile files[MAX_CACHED_FILES];
int filesInUse = 0;

Descriptor* known(int fd) {
  if (fd < 0 || fd >= MAX_FDS || !fds[fd].known) return nullptr;
  return &fds[fd];
}

// Any descriptor of the file that may write will do: they all name it.
int anotherWriter(const CachedFile* f, int except) {
  for (int fd = 0; fd < MAX_FDS; fd++)
    if (fd != except && fds[fd].known && fds[fd].writable && fds[fd].file == f) return fd;
  return -1;
}

void hold(int fd, Descriptor& d, CachedFile* f) {
  f->refs++;
  d.file = f;
  if (f->writer < 0 && d.writable) f->writer = fd;
}

CachedFile* fileOf(dev_t dev, ino_t ino) {
  if (filesInUse == 0) return nullptr;
  for (CachedFile& f : files)
    if (f.refs > 0 && f.dev == dev && f.ino == ino) return &f;
  return nullptr;
}

void release(int fd, Descriptor& d) {
  CachedFile* f = d.file;
  d.file = nullptr;
  if (f == nullptr) return;
  if (f->writer == fd) f->writer = anotherWriter(f, fd);
  if (--f->refs > 0) return;
  dropFileBlocks(f);
  tailFree(f);
  if (--filesInUse == 0) cacheGiveBack();
}

// Attaches fd to the cached file it names, if any.
void attachIfCached(int fd, Descriptor& d) {
  struct stat st;
  if (filesInUse == 0 || ::fstat(fd, &st) != 0) return;
  if (CachedFile* f = fileOf(st.st_dev, st.st_ino)) hold(fd, d, f);
}

}  // namespace

Descriptor* descriptorOf(int fd) { return known(fd); }

int share(int fd, Descriptor& d, const struct stat& st, int32_t base, int32_t unit, int64_t sizeLimit) {
  CachedFile* f = fileOf(st.st_dev, st.st_ino);
  if (f == nullptr) {
    for (CachedFile& free : files) {
      if (free.refs != 0) continue;
      free = CachedFile{st.st_dev, st.st_ino, 0, -1, base, unit, static_cast<int64_t>(st.st_size), 0, nullptr, 0, 0, sizeLimit};
      f = &free;
      filesInUse++;
      break;
    }
    if (f == nullptr) return -1;  // too many files held: this one goes without
  } else if (f->base != base || f->unit != unit) {
    return -1;
  }
  hold(fd, d, f);
  return 0;
}

int32_t preadAll(int fd, uint8_t* buf, int32_t n, int64_t off, int* err) {
  int32_t done = 0;
  while (done < n) {
    const size_t want = static_cast<size_t>(n - done);
    ssize_t r = off < 0 ? ::read(fd, buf + done, want) : ::pread(fd, buf + done, want, off + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = errno;
      return done > 0 ? done : -1;
    }
    if (r == 0) break;
    done += static_cast<int32_t>(r);
  }
  return done;
}

int32_t pwriteAll(int fd, const uint8_t* buf, int32_t n, int64_t off, int* err) {
  int32_t done = 0;
  while (done < n) {
    const size_t want = static_cast<size_t>(n - done);
    ssize_t w = off < 0 ? ::write(fd, buf + done, want) : ::pwrite(fd, buf + done, want, off + done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = w < 0 ? errno : ENOSPC;
      return done > 0 || w == 0 ? done : -1;
    }
    done += static_cast<int32_t>(w);
  }
  return done;
}

void opened(int fd, bool writable) {
  if (fd < 0 || fd >= MAX_FDS) return;
  fds[fd] = Descriptor{true, writable, 0, nullptr, 0, 0};
  attachIfCached(fd, fds[fd]);
}

int seek(int fd, int64_t offset, int* err) {
  if (Descriptor* d = known(fd)) {
    d->pos = offset;
    return 0;
  }
  if (::lseek(fd, offset, SEEK_SET) != static_cast<off_t>(offset)) {
    *err = errno;
    return -1;
  }
  return 0;
}

int32_t read(int fd, void* buf, int32_t n, int* err) {
  Descriptor* d = known(fd);
  uint8_t* p = static_cast<uint8_t*>(buf);
  if (d == nullptr) return preadAll(fd, p, n, -1, err);
  const int32_t done = d->file == nullptr      ? preadAll(fd, p, n, d->pos, err)
                       : d->file->unit == 0 ? tailRead(fd, *d, p, n, err)
                                            : cachedRead(fd, *d, p, n, err);
  if (done > 0) d->pos += done;
  return done;
}

int32_t write(int fd, const void* buf, int32_t n, int* err) {
  Descriptor* d = known(fd);
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  if (d == nullptr) return pwriteAll(fd, p, n, -1, err);
  int32_t done;
  if (d->file != nullptr) {
    done = d->file->unit == 0 ? tailWrite(fd, *d, p, n, err) : cachedWrite(fd, *d, p, n, err);
  } else {
    done = pwriteAll(fd, p, n, d->pos, err);
    wroteThrough(fd, *d, d->pos, done);
  }
  if (done > 0) d->pos += done;
  return done;
}

int writeBack(int fd, int* err) {
  Descriptor* d = known(fd);
  if (d == nullptr || d->file == nullptr) return 0;
  return d->file->unit == 0 ? flushTail(d->file, err) : writeBackFile(d->file, err);
}

int closing(int fd, int* err) {
  Descriptor* d = known(fd);
  if (d == nullptr) return 0;
  int r = writeBack(fd, err);
  release(fd, *d);
  d->known = false;
  return r;
}

int truncate(int fd, int64_t size, int* err) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = errno;
    return -1;
  }
  Descriptor* d = known(fd);
  CachedFile* f = d != nullptr ? d->file : nullptr;
  if (f != nullptr && f->unit == 0 && flushTail(f, err) != 0) return -1;
  const int64_t length = f != nullptr ? std::max<int64_t>(st.st_size, f->size) : st.st_size;
  if (size >= length) return 0;
  int r;
  do r = ::ftruncate(fd, static_cast<off_t>(size));
  while (r < 0 && errno == EINTR);
  if (r != 0) {
    *err = errno;
    return -1;
  }
  if (f != nullptr) clipFile(f, size);
  return 0;
}

int64_t size(int fd, int64_t systemSize) {
  Descriptor* d = known(fd);
  return d != nullptr && d->file != nullptr ? std::max(systemSize, d->file->size) : systemSize;
}

}  // namespace dbmove::pio
