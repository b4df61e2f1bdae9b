// How dbmove's own lines on standard error show a name, and dbtool any
// bytes (one rule for both), so that a name of Latin-1 or control bytes reaches the terminal
// as text. Printable ASCII stands for itself except '"', '\' and '{',
// which are written \" \\ \{ ; every other byte is \xHH (lowercase hex);
// a run of four or more equal escaped bytes is written once followed by
// {N}. The prescribed lines print names as they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Any bytes as dbmove and dbtool show them (without the quotes around
// them); a NUL is \0.
std::string mvEscapeBytes(const uint8_t* p, size_t n);
// The name as shown in a sentence. The result lives until the eighth call
// after this one.
const char* mvShown(const char* name);
// The name as a word of a shell command that the user may paste: as it is
// when it holds only letters, digits and ._-/+,:@%, else quoted
// ($'caf\xe9.dt' for a byte that is no printable ASCII, 'a b' otherwise).
// Lives as long as mvShown's results.
const char* mvShellWord(const char* name);
