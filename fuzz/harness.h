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
// an absent file. Files after the end of the input are absent.
std::vector<const std::vector<uint8_t>*> fzSplit(const uint8_t* data, size_t size, size_t files,
                                                 std::vector<std::vector<uint8_t>>* store);
// The inverse, for making seeds: nullptr is an absent file.
std::vector<uint8_t> fzJoin(const std::vector<const std::vector<uint8_t>*>& files);

// Writes a file of the private folder (nullptr: makes sure it is absent).
void fzWrite(const std::string& name, const std::vector<uint8_t>* bytes);
std::vector<uint8_t> fzRead(const std::string& name);
// Splits an input into as many files as names hold (see fzSplit), writes
// each under its name, and returns them.
std::vector<const std::vector<uint8_t>*> fzPlant(const uint8_t* data, size_t size,
                                                 const std::vector<const char*>& names,
                                                 std::vector<std::vector<uint8_t>>* store);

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
