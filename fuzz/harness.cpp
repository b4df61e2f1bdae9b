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

// Descriptors that still name a file of the private folder.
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
    if (std::strncmp(link, folder.c_str(), folder.size()) == 0 && link[folder.size()] == '/') stray.push_back(fd);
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
                                                 std::vector<std::vector<uint8_t>>* store) {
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
                                                 std::vector<std::vector<uint8_t>>* store) {
  auto files = fzSplit(data, size, names.size(), store);
  for (size_t i = 0; i < names.size(); i++) fzWrite(names[i], files[i]);
  return files;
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
