// The shared part of the fuzz targets (see harness.h).
#include "fuzz/harness.h"

#include <dirent.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btree/btree.h"
#include "db/db_tools.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "recfile/recfile.h"

namespace {

constexpr uint32_t ABSENT = 0xFFFFFFFF;

std::string folder;  // the private folder, absolute

// Thrown by the exit hook, caught by fzCall.
struct ProgramExit {
  int status;
};

[[noreturn]] void throwExit(int status) { throw ProgramExit{status}; }

// Descriptors that still name the private folder or a file in it (a
// conversion holds the folder open, locked, while it creates the new
// system: a run that ended early left it so, and the next run's lock would
// wait for it).
void closeStrayDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  std::vector<int> stray;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    char link[PATH_MAX];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (std::strncmp(link, folder.c_str(), folder.size()) == 0 && (link[folder.size()] == '/' || link[folder.size()] == '\0'))
      stray.push_back(fd);
  }
  closedir(d);
  // Through the platform layer, which keeps its own state per descriptor;
  // the files are removed next, so a failed close loses nothing.
  for (int fd : stray) (void)plClose(fd);
}

void removeEveryFile() {
  DIR* d = opendir(".");
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : names) unlink(n.c_str());
}

void removeFolder() {
  if (chdir("/") == 0) rmdir(folder.c_str());
}

}  // namespace

void fzSetUp(int* argc, char*** argv) {
  // The fuzzer reads its corpus folders and input files after this: names
  // relative to where it was started become absolute before the move.
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) fzBroken("no working directory");
  for (int i = 1; i < *argc; i++) {
    const char* a = (*argv)[i];
    if (a[0] != '-' && a[0] != '/') (*argv)[i] = strdup((std::string(cwd) + "/" + a).c_str());
  }

  // In memory where the system offers it: the engine syncs what it writes,
  // and a sync that waits for a disk makes a run up to ten times slower.
  char shm[] = "/dev/shm/dbmove-fuzz-XXXXXX", tmp[] = "/tmp/dbmove-fuzz-XXXXXX";
  char* made = mkdtemp(shm);
  if (made == nullptr) made = mkdtemp(tmp);
  if (made == nullptr || chdir(made) != 0) fzBroken("cannot make the private folder");
  folder = made;
  std::atexit(removeFolder);  // files are removed after every run; a crash leaves its last
  plSetExitHook(throwExit);
}

std::vector<const std::vector<uint8_t>*> fzSplit(const uint8_t* data, size_t size, size_t files,
                                                 std::vector<std::vector<uint8_t>>* store, size_t* used) {
  store->assign(files, {});
  std::vector<const std::vector<uint8_t>*> out(files, nullptr);
  size_t at = 0;
  for (size_t i = 0; i < files && size - at >= 4; i++) {
    uint32_t len = static_cast<uint32_t>(get32(data + at));
    at += 4;
    if (len == ABSENT) continue;
    size_t n = len < size - at ? len : size - at;
    (*store)[i].assign(data + at, data + at + n);
    out[i] = &(*store)[i];
    at += n;
  }
  if (used != nullptr) *used = at;
  return out;
}

std::vector<uint8_t> fzJoin(const std::vector<const std::vector<uint8_t>*>& files) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>* f : files) {
    uint8_t len[4];
    put32(len, f == nullptr ? static_cast<int32_t>(ABSENT) : static_cast<int32_t>(f->size()));
    out.insert(out.end(), len, len + 4);
    if (f != nullptr) out.insert(out.end(), f->begin(), f->end());
  }
  return out;
}

void fzWrite(const std::string& name, const std::vector<uint8_t>* bytes) {
  if (bytes == nullptr) {
    unlink(name.c_str());
    return;
  }
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) fzBroken("cannot write an input file");
  if (!bytes->empty() && std::fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size()) fzBroken("short write");
  std::fclose(f);
}

std::vector<uint8_t> fzRead(const std::string& name) {
  std::vector<uint8_t> out;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

std::vector<const std::vector<uint8_t>*> fzPlant(const uint8_t* data, size_t size,
                                                 const std::vector<const char*>& names,
                                                 std::vector<std::vector<uint8_t>>* store, size_t* used) {
  auto files = fzSplit(data, size, names.size(), store, used);
  for (size_t i = 0; i < names.size(); i++) fzWrite(names[i], files[i]);
  return files;
}

namespace {

struct FaultKind {
  int op;  // -1: a disk that runs full
  int how;
};
constexpr FaultKind FAULT_KINDS[] = {
    {PL_OPEN, PL_FAIL},   {PL_READ, PL_FAIL},   {PL_WRITE, PL_FAIL},     {PL_SEEK, PL_FAIL},   {PL_CLOSE, PL_FAIL},
    {PL_REMOVE, PL_FAIL}, {PL_RENAME, PL_FAIL}, {PL_ALLOC, PL_FAIL},     {PL_SYNC, PL_FAIL},   {PL_TRUNCATE, PL_FAIL},
    {PL_READ, PL_SHORT},  {PL_WRITE, PL_SHORT}, {-1, PL_FAIL},
};
constexpr size_t FAULT_KIND_COUNT = sizeof FAULT_KINDS / sizeof FAULT_KINDS[0];
constexpr long DISK_STEP = 23;  // bytes of room per step: cuts fall at ever other places

}  // namespace

FzFault fzFaultOf(const uint8_t* data, size_t size) {
  FzFault f;
  if (size < 4) return f;
  const FaultKind& k = FAULT_KINDS[data[0] % FAULT_KIND_COUNT];
  f.armed = true;
  f.op = k.op;
  f.how = k.how;
  f.nth = 1 + static_cast<long>((data[1] | data[2] << 8) % 4096);
  f.count = (data[3] & 1) != 0 ? -1 : 1;
  return f;
}

void fzArm(const FzFault& f) {
  plFaultReset();
  if (!f.armed) return;
  if (f.op < 0) plDiskSpace(f.nth * DISK_STEP);
  else plFaultAt(static_cast<PlOp>(f.op), f.nth, static_cast<PlFault>(f.how), f.count);
}

bool fzDisarm(const FzFault& f) {
  bool met = false;
  if (f.armed && f.op >= 0) met = plCalls(static_cast<PlOp>(f.op)) >= f.nth;
  // Whether a write of the run was cut by the full disk is not told: a run
  // that wrote anything is taken to have met it, so that only the promises
  // that hold under any failure are asked of it.
  if (f.armed && f.op < 0) met = plCalls(PL_WRITE) > 0;
  plFaultReset();
  return met;
}

bool fzReadFault(const FzFault& f) { return f.armed && (f.op == PL_READ || f.op == PL_SEEK); }

// Not a full disk: whether it cut a write is not told (see fzDisarm).
bool fzWriteFault(const FzFault& f) { return f.armed && (f.op == PL_WRITE || f.op == PL_SYNC); }

bool fzRefusedInUse(const std::string& base) {
  int h = btOpenRead(base.c_str());
  if (h != 0) {
    (void)btClose(h);  // opened for reading: its close writes nothing
    return false;
  }
  const BtRefusal* r = btOpenRefusal();
  return r->why == BT_REFUSED_FILE && r->fileWhy == BT_FILE_IN_USE;
}

void fzAppendFault(std::vector<uint8_t>* input, uint8_t kind, uint16_t nth, bool fromThenOn) {
  input->push_back(kind);
  input->push_back(static_cast<uint8_t>((nth - 1) & 0xff));
  input->push_back(static_cast<uint8_t>((nth - 1) >> 8));
  input->push_back(fromThenOn ? 1 : 0);
}

int fzCall(int (*entry)(int, char**), const std::vector<std::string>& args) {
  std::vector<std::string> store(args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  try {
    return entry(static_cast<int>(store.size()), argv.data());
  } catch (const ProgramExit& e) {
    return e.status;
  }
}

int fzCallReadOnly(int (*entry)(int, char**), const std::vector<std::string>& args, const char* what) {
  plReadOnlyGuard(true);
  int status = fzCall(entry, args);
  long attempts = plWriteAttempts();
  plReadOnlyGuard(false);
  if (attempts != 0) fzBroken(what);
  if (status < 0 || status > 2) fzBroken("exit status outside 0..2");
  return status;
}

void fzCleanUp() {
  // What a program left open when it ended is closed only to free its slot
  // for the next run; the files are removed right after, so the results of
  // these closes do not matter.
  for (int h = 1; h <= MAX_DBS; h++) {
    if (btSlotOf(h) != nullptr) (void)btClose(h);
  }
  filInit();
  for (int s = 0; s < MAX_FILES; s++) {
    if (filSlot(s)->handle != 0) (void)filClose(s);
  }
  nodFreeAll();
  closeStrayDescriptors();
  removeEveryFile();
}

void fzBroken(const char* what) {
  // Standard error may be closed (-close_fd_mask): the sanitizer's report
  // channel is the one the fuzzer keeps open.
  __sanitizer_report_error_summary((std::string("promise broken: ") + what).c_str());
  std::abort();
}
