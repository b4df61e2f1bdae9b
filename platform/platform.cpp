// POSIX beneath the platform interface, with the fault seam in front of it.
#include "platform/platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FaultRule {
  long first;  // call number (1-based) of the first call that fails; 0 = none
  long count;  // -1 = every call from `first` on
  PlFault how;
};

long calls[PL_OPS];
FaultRule rules[PL_OPS];
long long diskLeft = -1;
int lastError = 0;

bool writeRefused();            // the read-only guard, at the end of this file
void callExitHook(int status);  // the exit hook, at the end of this file

// Remembers why a call failed and passes its result through.
template <typename T>
T failedWith(int err, T result) {
  lastError = err;
  return result;
}

// Counts the call and tells whether the seam wants it to fail.
bool faulted(PlOp op, PlFault* how) {
  long n = ++calls[op];
  const FaultRule& r = rules[op];
  if (r.first == 0 || n < r.first) return false;
  if (r.count >= 0 && n >= r.first + r.count) return false;
  *how = r.how;
  lastError = EIO;
  return true;
}

int openWith(const char* name, int flags) {
  if ((flags & (O_RDWR | O_WRONLY | O_CREAT)) != 0 && writeRefused()) return -1;
  PlFault how;
  if (faulted(PL_OPEN, &how)) return -1;
  int fd;
  do fd = ::open(name, flags | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? failedWith(errno, -1) : fd;
}

}  // namespace

int plOpenRW(const char* name) { return openWith(name, O_RDWR); }
int plOpenRead(const char* name) { return openWith(name, O_RDONLY); }
int plCreate(const char* name) { return openWith(name, O_RDWR | O_CREAT | O_EXCL); }

int plOpenOrCreate(const char* name) {
  if (::access(name, F_OK) != 0 && writeRefused()) return -1;
  PlFault how;
  if (faulted(PL_OPEN, &how)) return -1;
  int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) fd = ::open(name, O_RDONLY | O_CLOEXEC);
  return fd < 0 ? failedWith(errno, -1) : fd;
}

int plSeek(int fd, int32_t offset) {
  PlFault how;
  if (faulted(PL_SEEK, &how)) return -1;
  if (offset < 0) return failedWith(EINVAL, -1);
  return ::lseek(fd, offset, SEEK_SET) == static_cast<off_t>(offset) ? 0 : failedWith(errno, -1);
}

int32_t plRead(int fd, void* buf, int32_t n) {
  PlFault how;
  if (n < 0) return -1;
  if (faulted(PL_READ, &how)) {
    if (how == PL_FAIL) return -1;
    n /= 2;
  }
  int32_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, static_cast<char*>(buf) + done, static_cast<size_t>(n - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done > 0 ? done : failedWith(errno, -1);
    if (r == 0) break;
    done += static_cast<int32_t>(r);
  }
  return done;
}

int32_t plWrite(int fd, const void* buf, int32_t n) {
  if (writeRefused()) return -1;
  PlFault how;
  if (n < 0) return -1;
  if (faulted(PL_WRITE, &how)) {
    if (how == PL_FAIL) return -1;
    n /= 2;
  }
  if (diskLeft >= 0 && n > diskLeft) {
    n = static_cast<int32_t>(diskLeft);
    lastError = ENOSPC;
  }
  int32_t done = 0;
  bool failed = false;
  while (done < n) {
    ssize_t w = ::write(fd, static_cast<const char*>(buf) + done, static_cast<size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed = w < 0;
      lastError = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<int32_t>(w);
  }
  if (diskLeft >= 0) diskLeft -= done;
  return failed && done == 0 ? -1 : done;
}

int64_t plSize(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : failedWith(errno, int64_t{-1});
}

int plClose(int fd) {
  PlFault how;
  if (faulted(PL_CLOSE, &how)) {
    ::close(fd);  // the descriptor is released all the same; only the result lies
    return -1;
  }
  return ::close(fd) == 0 ? 0 : failedWith(errno, -1);
}

int plRemove(const char* name) {
  if (writeRefused()) return -1;
  PlFault how;
  if (faulted(PL_REMOVE, &how)) return -1;
  return ::unlink(name) == 0 ? 0 : failedWith(errno, -1);
}

int plRename(const char* from, const char* to) {
  if (writeRefused()) return -1;
  PlFault how;
  if (faulted(PL_RENAME, &how)) return -1;
  return ::rename(from, to) == 0 ? 0 : failedWith(errno, -1);
}

int plSync(int fd) {
  PlFault how;
  if (faulted(PL_SYNC, &how)) return -1;
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  return r == 0 ? 0 : failedWith(errno, -1);
}

int plSyncDir(const char* name) {
  PlFault how;
  if (faulted(PL_SYNC, &how)) return -1;
  // The folder is the part of the name before its last slash, else ".".
  const char* slash = std::strrchr(name, '/');
  char dir[4096];
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else {
    size_t n = slash == name ? 1 : static_cast<size_t>(slash - name);
    if (n >= sizeof dir) return failedWith(ENAMETOOLONG, -1);
    std::memcpy(dir, name, n);
    dir[n] = '\0';
  }
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failedWith(errno, -1);
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  return r == 0 ? 0 : failedWith(err, -1);
}

int plError() { return lastError; }

const char* plErrorText(int err) { return std::strerror(err); }

void plOut(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
}

void plErr(const char* fmt, ...) {
  std::fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

void plOutBytes(const void* p, size_t n) { std::fwrite(p, 1, n, stdout); }

void plExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  callExitHook(status);
  std::exit(status);
}

void* plAlloc(size_t n) {
  PlFault how;
  if (faulted(PL_ALLOC, &how)) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

void plFree(void* p) { std::free(p); }

void plFaultAt(PlOp op, long nth, PlFault how, long count) {
  // nth 0 would name call 0, which also means "no rule": take it as the next.
  rules[op] = FaultRule{calls[op] + (nth < 1 ? 1 : nth), count, how};
}

void plDiskSpace(long long bytes) { diskLeft = bytes; }

void plFaultReset() {
  for (int i = 0; i < PL_OPS; i++) {
    calls[i] = 0;
    rules[i] = FaultRule{0, 0, PL_FAIL};
  }
  diskLeft = -1;
  lastError = 0;
}

long plCalls(PlOp op) { return calls[op]; }

// ---- Read-only guard and exit hook -----------------------------------------
// Kept apart from the file calls above: each of them asks writeRefused()
// first, plExit asks callExitHook().

namespace {

bool readOnly = false;
long writeAttempts = 0;
PlExitHook exitHook = nullptr;

bool writeRefused() {
  if (!readOnly) return false;
  writeAttempts++;
  lastError = EROFS;
  return true;
}

void callExitHook(int status) {
  if (exitHook != nullptr) exitHook(status);
}

}  // namespace

void plReadOnlyGuard(bool on) {
  readOnly = on;
  writeAttempts = 0;
}

long plWriteAttempts() { return writeAttempts; }

void plSetExitHook(PlExitHook hook) { exitHook = hook; }
