// The words of a dbtool script line: tokens (plain or double-quoted with
// \\, \" and \xHH escapes), decimal numbers with a range, and the escaped
// form in which bytes are shown back to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// True for a line that is empty, all spaces and tabs, or whose first
// non-blank character is '#'.
bool lexSkipped(const std::string& line);

// Splits a line at spaces and tabs. A token that starts with '"' is quoted
// as a whole: it ends at the next unescaped '"', which must be followed by
// a blank or the end of the line. Elsewhere '"' and '\' are ordinary bytes.
// Returns nullptr, or what is wrong with the line.
const char* lexSplit(const std::string& line, std::vector<std::string>* tokens);

// Parses -?[0-9]+ within lo..hi; false for anything else.
bool lexNumber(const std::string& text, long lo, long hi, long* out);

// Hex digit pairs to bytes; false for an odd count or a non-hex digit.
bool lexHex(const std::string& text, std::string* bytes);

// Printable ASCII other than '"' and '\' as it is, every other byte as
// \xHH in lowercase hex.
std::string lexEscape(const uint8_t* p, size_t n);
std::string lexEscape(const std::string& s);
