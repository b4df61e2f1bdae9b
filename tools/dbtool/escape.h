// How the inspecting commands show bytes: quoted text with escapes, JSON
// strings, hex strings and a classic hex dump; and the one reader of hex
// digits that the commands taking bytes share.
//
// Quoted text: printable ASCII (0x20..0x7E) stands for itself except '"',
// '\' and '{', which are written \" \\ \{ ; a NUL is \0 and every other byte
// \xHH (lowercase hex). A run of four or more equal escaped bytes is written
// once followed by {N}, N the length of the run ("\0{27}").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string quoteBytes(const uint8_t* p, size_t n);
// A key text: its bytes up to the first NUL, at most 20.
std::string quoteKey(const uint8_t* key);
// A JSON string of the bytes, each byte taken as the code point of the same
// value (so any bytes survive the trip as \u00HH or themselves).
std::string jsonBytes(const uint8_t* p, size_t n);
std::string jsonKey(const uint8_t* key);
std::string jsonText(const std::string& s);
// Two lowercase hex digits per byte.
std::string hexBytes(const uint8_t* p, size_t n);
// The value of the n hex digits p[0..n) (either case, n at most 8); false
// when one of them is no hex digit.
bool hexValue(const char* p, size_t n, uint32_t* value);
// Hex digits, two per byte, into out[0..n/2); false for an odd n or a
// character that is no hex digit (out then holds the bytes before it).
bool hexToBytes(const char* p, size_t n, uint8_t* out);
// 16 bytes a line: offset, the bytes in two groups of eight, the printable
// ones between bars; a line equal to the one before becomes one "*" line;
// the last line holds the length.
std::string hexDump(const uint8_t* p, size_t n);
