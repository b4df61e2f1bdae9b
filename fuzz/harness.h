// What the fuzz targets share: a private folder per process that becomes
// the working directory, inputs split into the files of a system, the
// program entries called in-process with plExit turned into a return, and
// the engine left with nothing open after each run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Creates the private folder and enters it, making the fuzzer's file
// arguments absolute first, and turns plExit into a return of fzCall. It
// quiets nothing: run the targets with -close_fd_mask=3 to keep the
// programs' output out of the log. Call once, from LLVMFuzzerInitialize.
void fzSetUp(int* argc, char*** argv);

// An input cut into files: each file is a 4-byte little-endian length and
// that many bytes (cut to what is left); the length 0xFFFFFFFF stands for
// an absent file. Files after the end of the input are absent. *used (when
// given) receives the bytes the files took: what follows is the fault.
std::vector<const std::vector<uint8_t>*> fzSplit(const uint8_t* data, size_t size, size_t files,
                                                 std::vector<std::vector<uint8_t>>* store, size_t* used = nullptr);
// The inverse, for making seeds: nullptr is an absent file.
std::vector<uint8_t> fzJoin(const std::vector<const std::vector<uint8_t>*>& files);

// Writes a file of the private folder (nullptr: makes sure it is absent).
void fzWrite(const std::string& name, const std::vector<uint8_t>* bytes);
std::vector<uint8_t> fzRead(const std::string& name);
// Splits an input into as many files as names hold (see fzSplit), writes
// each under its name, and returns them.
std::vector<const std::vector<uint8_t>*> fzPlant(const uint8_t* data, size_t size,
                                                 const std::vector<const char*>& names,
                                                 std::vector<std::vector<uint8_t>>* store, size_t* used = nullptr);

// An input/output failure at a fuzzed point of a run, so that the paths
// that undo and report a failure meet hostile files too. Four bytes:
//   0     the kind: open, read, write, seek, close, remove, rename,
//         allocation, sync, truncation, a short read, a short write, or a
//         disk that runs full (byte % 13)
//   1-2   the call that fails first, 1 + (16-bit little-endian % 4096);
//         for a full disk, 23 times that is the room left in bytes
//   3     bit 0: every call from then on fails, else that one alone
// Fewer than four bytes: no fault.
struct FzFault {
  bool armed = false;
  int op = 0;        // a PlOp, or -1 for a full disk
  long nth = 0;
  long count = 1;
  int how = 0;       // a PlFault
};
FzFault fzFaultOf(const uint8_t* data, size_t size);
// Arms the fault (nothing when not armed), with the call counters cleared.
void fzArm(const FzFault& f);
// Lifts every fault; whether the run met the one armed (for a full disk:
// whether it wrote at all).
bool fzDisarm(const FzFault& f);
// A failed or short read or seek (a read that no program may pass over),
// and a failed or short write or a failed sync (not a full disk, which
// may have had room for every write).
bool fzReadFault(const FzFault& f);
bool fzWriteFault(const FzFault& f);
// Whether the engine refuses to open the database because a file of it is
// marked in use: what a failed write may leave, and what every program
// then reports.
bool fzRefusedInUse(const std::string& base);
// Appends a fault to a seed.
void fzAppendFault(std::vector<uint8_t>* input, uint8_t kind, uint16_t nth, bool fromThenOn);

// Calls a program entry (argv[0] first) and returns its exit status, also
// when it ends through plExit.
int fzCall(int (*entry)(int, char**), const std::vector<std::string>& args);
// fzCall under the platform's read-only guard: a single attempt to change
// a file is the broken promise named by what, and so is an exit status
// outside 0..2.
int fzCallReadOnly(int (*entry)(int, char**), const std::vector<std::string>& args, const char* what);

// Closes every database and record file still open, frees the node pages,
// closes descriptors left on files of the private folder, and removes every
// file in it.
void fzCleanUp();

// Stops the fuzzer with a report when a promise was broken.
[[noreturn]] void fzBroken(const char* what);
