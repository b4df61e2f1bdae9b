// Shared between the sources of the platform only: the descriptor table
// beneath the file calls (position, block cache), which platform.cpp calls
// once the fault seam has let a call through.
#pragma once

#include <cstddef>
#include <cstdint>

// Built with AddressSanitizer: the platform then keeps no memory of its own
// for reuse (heap blocks), so that a use past the end of a block or after
// it was given back is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool PL_SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool PL_SANITIZED = true;
#else
constexpr bool PL_SANITIZED = false;
#endif
#else
constexpr bool PL_SANITIZED = false;
#endif

// In the project's namespace, so that no program linking the engine meets
// these names.
namespace dbmove::pio {

// A descriptor opened through the platform: position 0. When its file is
// cached already (opened again), it shares that file's blocks.
void opened(int fd, bool writable);
// Sets the position (no system call for a descriptor opened here).
// 0, or -1 with *err set.
int seek(int fd, int64_t offset, int* err);
// Transfer at the position, which then advances by what was transferred.
// The count, or -1 with *err set when nothing was transferred; a short
// count with *err set tells why the rest was not.
int32_t read(int fd, void* buf, int32_t n, int* err);
int32_t write(int fd, const void* buf, int32_t n, int* err);
// Writes back every dirty block of the descriptor's file; 0, or -1 with
// *err set (the blocks that failed stay dirty).
int writeBack(int fd, int* err);
// Before the descriptor is closed: writes back its file's dirty blocks and
// lets the file go when no other descriptor holds it. 0, or -1 with *err.
int closing(int fd, int* err);
// Cuts the descriptor's file back to size bytes when it is longer, its
// cached blocks with it. 0, or -1 with *err set (nothing changed).
int truncate(int fd, int64_t size, int* err);
// The file's length as this process sees it: the system's, or more where
// cached blocks that are not written back yet extend it.
int64_t size(int fd, int64_t systemSize);
// plAlloc for the platform's own memory (see plOwnAllocs); a failure that
// the test seam made is counted as worked around (plFaultsAbsorbed), for
// the caller copes with every failure of it.
void* ownAlloc(size_t n);
// Hands every heap block kept for reuse back to the C library.
void heapGiveBack();

}  // namespace dbmove::pio
namespace pio = dbmove::pio;
