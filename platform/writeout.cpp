// Work that nobody waits for, from a thread of the platform's own.
//
// Handing parts of a file to the system to write out: asking
// (sync_file_range) makes the asker do the work of preparing that
// write-out, for a conversion's data file a twentieth of the run. The
// thread asks instead, while the program works on.
//
// - Only a hint: nothing waits for it, and a request that is dropped
//   (the ring full, no thread) costs only the sync at the end some time.
//   So the asking never decides a result, and bytes never move.
// - Each request carries a duplicate of the descriptor, which the thread
//   closes when done: the caller may close or remove the file meanwhile,
//   and a descriptor number used again never receives another file's hint.
// - Touching memory: the block cache's arena is filled with pages
//   (MADV_POPULATE_WRITE, which keeps whatever bytes are there) before its
//   blocks reach it, so that the program does not wait for the system to
//   clear them. Also only a hint: an arena not touched ahead works the
//   same.
// - fork: the child has no thread. A handler around fork holds the lock,
//   so that the child's copy of it is free and its queue whole; the child
//   drops the requests it inherited, takes a fresh condition and starts a
//   thread of its own when it needs one.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform_int.h"

namespace {

struct Request {
  int fd;  // a duplicate, closed by the thread; -1: memory to touch at addr
  int64_t from;
  int64_t len;
  void* addr;
};

constexpr int RING = 32;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
Request ring[RING];
int head = 0;
int pending = 0;
bool running = false;
bool forkHandlers = false;

void ask(const Request& r) {
  // A hint: where it fails, the sync at the end writes those bytes.
  (void)::sync_file_range(r.fd, r.from, r.len, SYNC_FILE_RANGE_WRITE);
}

void* serve(void*) {
  pthread_mutex_lock(&lock);
  for (;;) {
    while (pending == 0) pthread_cond_wait(&wake, &lock);
    const Request r = ring[head];
    head = (head + 1) % RING;
    pending--;
    pthread_mutex_unlock(&lock);
    if (r.fd < 0) {
      // Advice: where the system cannot, the pages come when first touched.
      (void)::madvise(r.addr, static_cast<size_t>(r.len), MADV_POPULATE_WRITE);
    } else {
      ask(r);
      (void)::close(r.fd);  // a duplicate of our own: nothing was written through it
    }
    pthread_mutex_lock(&lock);
  }
}

void beforeFork() { pthread_mutex_lock(&lock); }
void afterForkInParent() { pthread_mutex_unlock(&lock); }
void afterForkInChild() {
  for (int i = 0; i < pending; i++)
    if (ring[(head + i) % RING].fd >= 0) (void)::close(ring[(head + i) % RING].fd);  // inherited duplicates
  head = pending = 0;
  running = false;
  // The condition still counts the parent's thread among its waiters, and
  // a signal could go to that ghost: the child's thread gets a fresh one.
  (void)pthread_cond_init(&wake, nullptr);  // without attributes it cannot fail
  pthread_mutex_unlock(&lock);
}

// Under the lock: a thread to serve the ring, started once per process.
bool ensureRunning() {
  if (running) return true;
  if (!forkHandlers) {
    if (pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) != 0) return false;
    forkHandlers = true;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  running = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
            pthread_create(&thread, &attr, serve, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return running;
}

// Under the lock: true when there is a thread and room in the ring.
bool canQueue() { return ensureRunning() && pending < RING; }

// Under the lock: r joins the ring and the thread is woken.
void queue(const Request& r) {
  ring[(head + pending) % RING] = r;
  pending++;
  pthread_cond_signal(&wake);
}

}  // namespace

namespace dbmove::pio {

void writeOutSoon(int fd, int64_t from, int64_t len) {
  pthread_mutex_lock(&lock);
  const int copy = canQueue() ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (copy >= 0) queue(Request{copy, from, len, nullptr});
  pthread_mutex_unlock(&lock);
  if (copy < 0) ask(Request{fd, from, len, nullptr});  // no thread to hand it to: ask here
}

void populateSoon(void* addr, size_t len) {
  pthread_mutex_lock(&lock);
  if (canQueue()) queue(Request{-1, 0, static_cast<int64_t>(len), addr});
  pthread_mutex_unlock(&lock);
}

}  // namespace dbmove::pio
