// POSIX beneath the platform interface, with the test seam in front of it.
// The seam (fault injection, recording, the read-only guard, the exit
// hook) is compiled in only with DBMOVE_TEST_SEAM, for the engine that the
// tests link; without it every hook below is an empty inline function.
#include "platform/platform.h"
#include "platform/platform_int.h"

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// The recording seam (defined at the end): each hook is told what a call
// did once it has succeeded.
namespace {
namespace rec {
#ifdef DBMOVE_TEST_SEAM
void opened(int fd, const char* name, bool created);
void moved(int fd, int64_t offset);
void advanced(int fd, int32_t n);
void wrote(int fd, const void* buf, int32_t n);
void closed(int fd);
void synced(int fd);
void syncedDir(const char* dir);
void removed(const char* name);
void renamed(const char* from, const char* to);
#else
void opened(int, const char*, bool) {}
void moved(int, int64_t) {}
void advanced(int, int32_t) {}
void wrote(int, const void*, int32_t) {}
void closed(int) {}
void synced(int) {}
void syncedDir(const char*) {}
void removed(const char*) {}
void renamed(const char*, const char*) {}
#endif
}  // namespace rec
}  // namespace

namespace {

long long diskLeft = -1;  // bytes the seam lets be written; -1: no limit
long long reportedSpace = -1;  // what plFreeSpace reports in tests; -1: the system's figure
int lastError = 0;

#ifdef DBMOVE_TEST_SEAM
struct FaultRule {
  long first;  // call number (1-based) of the first call that fails; 0 = none
  long count;  // -1 = every call from `first` on
  PlFault how;
};

long calls[PL_OPS];
FaultRule rules[PL_OPS];
long ownAllocs = 0;
long faultsAbsorbed = 0;

bool writeRefused();            // the read-only guard, at the end of this file
void callExitHook(int status);  // the exit hook, at the end of this file
#else
bool writeRefused() { return false; }
void callExitHook(int) {}
#endif

// Remembers why a call failed and passes its result through.
template <typename T>
T failedWith(int err, T result) {
  lastError = err;
  return result;
}

// Counts the call and tells whether the seam wants it to fail.
#ifdef DBMOVE_TEST_SEAM
bool faulted(PlOp op, PlFault* how) {
  long n = ++calls[op];
  const FaultRule& r = rules[op];
  if (r.first == 0 || n < r.first) return false;
  if (r.count >= 0 && n >= r.first + r.count) return false;
  *how = r.how;
  lastError = EIO;
  return true;
}
#else
bool faulted(PlOp, PlFault*) { return false; }
#endif

int openWith(const char* name, int flags) {
  if ((flags & (O_RDWR | O_WRONLY | O_CREAT)) != 0 && writeRefused()) return -1;
  PlFault how;
  if (faulted(PL_OPEN, &how)) return -1;
  int fd;
  do fd = ::open(name, flags | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return failedWith(errno, -1);
  pio::opened(fd, (flags & O_ACCMODE) != O_RDONLY);
  rec::opened(fd, name, (flags & O_CREAT) != 0);
  return fd;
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
  bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failedWith(errno, -1);
  pio::opened(fd, created);
  rec::opened(fd, name, created);
  return fd;
}

int plSeek(int fd, int32_t offset) {
  PlFault how;
  if (faulted(PL_SEEK, &how)) return -1;
  if (offset < 0) return failedWith(EINVAL, -1);
  int err = 0;
  if (pio::seek(fd, offset, &err) != 0) return failedWith(err, -1);
  rec::moved(fd, offset);
  return 0;
}

int32_t plRead(int fd, void* buf, int32_t n) {
  PlFault how;
  if (n < 0) return -1;
  if (faulted(PL_READ, &how)) {
    if (how == PL_FAIL) return -1;
    n /= 2;
  }
  int err = 0;
  int32_t done = pio::read(fd, buf, n, &err);
  if (done < 0) return failedWith(err, -1);
  rec::advanced(fd, done);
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
  int err = 0;
  int32_t done = pio::write(fd, buf, n, &err);
  if (err != 0) lastError = err;
  if (done < 0) return -1;
  if (diskLeft >= 0) diskLeft -= done;
  rec::wrote(fd, buf, done);
  return done;
}

int64_t plSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return failedWith(errno, int64_t{-1});
  return pio::size(fd, static_cast<int64_t>(st.st_size));
}

int plTruncate(int fd, int64_t size) {
  if (writeRefused()) return -1;
  PlFault how;
  if (faulted(PL_TRUNCATE, &how)) return -1;
  if (size < 0) return failedWith(EINVAL, -1);
  int err = 0;
  if (pio::truncate(fd, size, &err) != 0) return failedWith(err, -1);
  return 0;
}

int plClose(int fd) {
  PlFault how;
  int err = 0;
  if (faulted(PL_CLOSE, &how)) {
    // The descriptor is released all the same, what it wrote included;
    // only the result lies.
    (void)pio::closing(fd, &err);
    ::close(fd);
    rec::closed(fd);
    return -1;
  }
  rec::closed(fd);
  // A block that cannot be written back fails the close; the descriptor
  // goes all the same.
  bool written = pio::closing(fd, &err) == 0;
  if (::close(fd) != 0) return failedWith(errno, -1);
  return written ? 0 : failedWith(err, -1);
}

int plRemove(const char* name) {
  if (writeRefused()) return -1;
  PlFault how;
  if (faulted(PL_REMOVE, &how)) return -1;
  if (::unlink(name) != 0) return failedWith(errno, -1);
  rec::removed(name);
  return 0;
}

int plRename(const char* from, const char* to) {
  if (writeRefused()) return -1;
  PlFault how;
  if (faulted(PL_RENAME, &how)) return -1;
  if (::rename(from, to) != 0) return failedWith(errno, -1);
  rec::renamed(from, to);
  return 0;
}

int plSync(int fd) {
  PlFault how;
  if (faulted(PL_SYNC, &how)) return -1;
  int err = 0;
  if (pio::writeBack(fd, &err) != 0) return failedWith(err, -1);
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  if (r != 0) return failedWith(errno, -1);
  rec::synced(fd);
  return 0;
}

namespace {

// The folder of a file name: the part before its last slash, else ".".
// False when it does not fit in cap bytes.
bool folderOf(const char* name, char* dir, size_t cap) {
  const char* slash = std::strrchr(name, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
    return true;
  }
  size_t n = slash == name ? 1 : static_cast<size_t>(slash - name);
  if (n >= cap) return false;
  std::memcpy(dir, name, n);
  dir[n] = '\0';
  return true;
}

}  // namespace

int64_t plFreeSpace(const char* name) {
  char dir[4096];
  if (!folderOf(name, dir, sizeof dir)) return failedWith(ENAMETOOLONG, int64_t{-1});
  struct statvfs vfs;
  if (::statvfs(dir, &vfs) != 0) return failedWith(errno, int64_t{-1});
  if (reportedSpace >= 0) return reportedSpace;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

int plSyncDir(const char* name) {
  PlFault how;
  if (faulted(PL_SYNC, &how)) return -1;
  char dir[4096];
  if (!folderOf(name, dir, sizeof dir)) return failedWith(ENAMETOOLONG, -1);
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failedWith(errno, -1);
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (r != 0) return failedWith(err, -1);
  rec::syncedDir(dir);
  return 0;
}

int plError() { return lastError; }

void plErrorClear() { lastError = 0; }

int plLock(int fd, bool exclusive) {
  int r;
  do r = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (r < 0 && errno == EINTR);
  return r == 0 ? 0 : failedWith(errno, -1);
}

const char* plErrorText(int err) { return std::strerror(err); }

namespace {

// The reason of the first failed write to standard output, kept for
// plOutFailed: by the end of a program errno tells something else.
int outError = 0;

void noteOutError() {
  if (outError == 0 && std::ferror(stdout)) outError = errno != 0 ? errno : -1;
}

}  // namespace

void plOut(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  errno = 0;
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  noteOutError();
}

void plErr(const char* fmt, ...) {
  std::fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

void plOutBytes(const void* p, size_t n) {
  errno = 0;
  std::fwrite(p, 1, n, stdout);
  noteOutError();
}

int plOutFailed() {
  errno = 0;
  if (std::fflush(stdout) != 0 && outError == 0) outError = errno;
  if (!std::ferror(stdout)) return 0;
  return outError != 0 ? outError : -1;
}

void plExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  callExitHook(status);
  std::exit(status);
}

// ---- Heap ---------------------------------------------------------------------
// Small blocks given back are kept for the next request of their size class:
// every index operation takes a key area for each node it reads and gives
// them all back at its end, more blocks at once than the C library keeps at
// hand, and freeing the rest into its general bins costs more than decoding
// the node. Each block carries its class in a header before the caller's
// bytes (class 0: a large block, returned to the library). At most
// HEAP_KEEP blocks a class are kept, so what the heap holds back is
// bounded, and all of it goes back with the block cache's memory when the
// last cached file is closed (pio::heapGiveBack). Under AddressSanitizer nothing is kept and nothing rounded up,
// so that a use after plFree or past the end is still caught.
namespace {

constexpr size_t HEAP_HEADER = 16;  // keeps the caller's bytes aligned as malloc's
// The header holds the block's class and keeps the caller's bytes aligned
// for any object, as malloc's are.
static_assert(HEAP_HEADER % alignof(std::max_align_t) == 0, "the heap header must keep a block aligned for any object");
static_assert(HEAP_HEADER >= sizeof(size_t), "the heap header must hold a block's class");
constexpr size_t HEAP_CLASS_BYTES = 64;
constexpr size_t HEAP_CLASSES = 8;  // blocks of up to 512 bytes are kept
constexpr int HEAP_KEEP = PL_SANITIZED ? 0 : 32;

struct KeptBlocks {
  int count;
  void* blocks[HEAP_KEEP > 0 ? HEAP_KEEP : 1];
};
KeptBlocks kept[HEAP_CLASSES + 1];

}  // namespace

void* plAlloc(size_t n) {
  PlFault how;
  if (faulted(PL_ALLOC, &how)) return failedWith(ENOMEM, nullptr);
  size_t cls = n == 0 ? 1 : (n + HEAP_CLASS_BYTES - 1) / HEAP_CLASS_BYTES;
  if (HEAP_KEEP > 0 && cls <= HEAP_CLASSES) {
    KeptBlocks& k = kept[cls];
    if (k.count > 0) return static_cast<char*>(k.blocks[--k.count]) + HEAP_HEADER;
    n = cls * HEAP_CLASS_BYTES;
  } else {
    cls = 0;
  }
  if (n > SIZE_MAX - HEAP_HEADER) return failedWith(ENOMEM, nullptr);
  void* raw = std::malloc(n + HEAP_HEADER);
  if (raw == nullptr) return failedWith(ENOMEM, nullptr);
  std::memcpy(raw, &cls, sizeof cls);
  return static_cast<char*>(raw) + HEAP_HEADER;
}

void plFree(void* p) {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - HEAP_HEADER;
  size_t cls;
  std::memcpy(&cls, raw, sizeof cls);
  if (cls != 0 && kept[cls].count < HEAP_KEEP) {
    kept[cls].blocks[kept[cls].count++] = raw;
    return;
  }
  std::free(raw);
}

void* dbmove::pio::ownAlloc(size_t n) {
#ifdef DBMOVE_TEST_SEAM
  ownAllocs++;
  const long before = calls[PL_ALLOC];
  void* p = plAlloc(n);
  const FaultRule& r = rules[PL_ALLOC];
  // plAlloc counted this call; it failed by the seam when its number falls
  // inside the rule.
  if (p == nullptr && r.first != 0 && before + 1 >= r.first && (r.count < 0 || before + 1 < r.first + r.count))
    faultsAbsorbed++;
  return p;
#else
  return plAlloc(n);
#endif
}

void dbmove::pio::heapGiveBack() {
  for (KeptBlocks& k : kept) {
    while (k.count > 0) std::free(k.blocks[--k.count]);
  }
}

// ---- Fault seam -------------------------------------------------------------------
#ifdef DBMOVE_TEST_SEAM
void plFaultAt(PlOp op, long nth, PlFault how, long count) {
  // nth 0 would name call 0, which also means "no rule": take it as the next.
  rules[op] = FaultRule{calls[op] + (nth < 1 ? 1 : nth), count, how};
}

void plDiskSpace(long long bytes) { diskLeft = bytes; }

void plReportSpace(long long bytes) { reportedSpace = bytes; }

void plFaultReset() {
  for (int i = 0; i < PL_OPS; i++) {
    calls[i] = 0;
    rules[i] = FaultRule{0, 0, PL_FAIL};
  }
  diskLeft = -1;
  lastError = 0;
  ownAllocs = faultsAbsorbed = 0;
}

long plCalls(PlOp op) { return calls[op]; }
long plOwnAllocs() { return ownAllocs; }
long plFaultsAbsorbed() { return faultsAbsorbed; }

// ---- Recording seam ------------------------------------------------------------
// Follows the name and position of every descriptor opened while recording,
// so that each write can be reported with its file and offset.
namespace {

constexpr int REC_FILES = 64;
constexpr size_t REC_NAME = 256;

struct Followed {
  int fd;  // -1 = the entry is free
  int64_t pos;
  char name[REC_NAME];
};

PlRecorder recorder = nullptr;
void* recorderCtx = nullptr;
Followed followed[REC_FILES];

Followed* followedFd(int fd) {
  if (recorder == nullptr) return nullptr;
  for (Followed& f : followed)
    if (f.fd == fd) return &f;
  return nullptr;
}

void report(PlEventKind kind, const char* name, const char* to = nullptr, int64_t offset = 0,
            const void* bytes = nullptr, int32_t size = 0) {
  recorder(recorderCtx, PlEvent{kind, name, to, offset, bytes, size});
}

}  // namespace

void plRecord(PlRecorder r, void* ctx) {
  recorder = r;
  recorderCtx = ctx;
  for (Followed& f : followed) f.fd = -1;
}

namespace {
namespace rec {

void opened(int fd, const char* name, bool created) {
  if (recorder == nullptr) return;
  if (created) report(PL_EV_CREATE, name);
  for (Followed& f : followed) {
    if (f.fd != -1) continue;
    f.fd = fd;
    f.pos = 0;
    std::snprintf(f.name, sizeof f.name, "%s", name);
    return;
  }
  std::abort();  // a test that opens more files than it can follow is wrong
}

void moved(int fd, int64_t offset) {
  if (Followed* f = followedFd(fd)) f->pos = offset;
}

void advanced(int fd, int32_t n) {
  if (Followed* f = followedFd(fd); f != nullptr && n > 0) f->pos += n;
}

void wrote(int fd, const void* buf, int32_t n) {
  Followed* f = followedFd(fd);
  if (f == nullptr || n <= 0) return;
  report(PL_EV_WRITE, f->name, nullptr, f->pos, buf, n);
  f->pos += n;
}

void closed(int fd) {
  if (Followed* f = followedFd(fd)) f->fd = -1;
}

void synced(int fd) {
  if (Followed* f = followedFd(fd)) report(PL_EV_SYNC, f->name);
}

void syncedDir(const char* dir) {
  if (recorder != nullptr) report(PL_EV_SYNCDIR, dir);
}

void removed(const char* name) {
  if (recorder != nullptr) report(PL_EV_REMOVE, name);
}

void renamed(const char* from, const char* to) {
  if (recorder != nullptr) report(PL_EV_RENAME, from, to);
}

}  // namespace rec
}  // namespace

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
#endif  // DBMOVE_TEST_SEAM

bool plSameFile(int fd, int other) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::fstat(other, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
