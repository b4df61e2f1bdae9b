// Another program holding a database: a child process that opens it with
// the engine (for writing, or for reading only) and keeps it open until it
// is told to close it or is killed. For the tests of what other programs
// do meanwhile.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "db/db.h"

class Holder {
 public:
  Holder(const char* name, bool writable) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      int h = writable ? btOpen(name) : btOpenRead(name);
      char c = h > 0 ? 'y' : 'n';
      if (write(up[1], &c, 1) != 1) _exit(2);
      if (read(down[0], &c, 1) < 0) _exit(2);  // until told, or the pipe closes
      _exit(h > 0 && btClose(h) == 1 ? 0 : 1);
    }
    close(up[1]);
    close(down[0]);
    tell_ = down[1];
    char c = 'n';
    opened_ = read(up[0], &c, 1) == 1 && c == 'y';
    close(up[0]);
  }
  ~Holder() { release(); }
  bool opened() const { return opened_; }
  // Lets the child close the database and end; its exit status.
  int release() {
    if (pid_ <= 0) return -1;
    close(tell_);
    return reap();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    close(tell_);
    reap();
  }

 private:
  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid_ = -1;
  int tell_ = -1;
  bool opened_ = false;
};

