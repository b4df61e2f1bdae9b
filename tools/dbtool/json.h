// A small strict reader of one JSON value, for the lines dbtool load reads.
// Strings come back as the UTF-8 of their code points, whether the text
// wrote a character as UTF-8 or as a \u escape (a surrogate pair is one
// code point), so that two texts equal as JSON read the same. A number
// keeps its text, and its value when that is a whole number: 2, 2.0, 2e0
// and 20e-1 are all the integer 2. Nesting is bounded, and the reader never
// looks past the end of the text it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct JsonValue {
  enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT };
  Type type = NUL;
  bool boolean = false;
  // A number whose value is a whole number; integer holds it, or, beyond
  // JSON_BIG in size, JSON_BIG with its sign (a range check then fails as it
  // should).
  bool whole = false;
  long long integer = 0;
  std::string text;               // a string's UTF-8; a number as written
  std::vector<JsonValue> items;   // an array's elements; an object's values
  std::vector<std::string> names; // an object's member names (UTF-8), in order

  // The value of the member of that name, or nullptr.
  const JsonValue* member(const char* name) const;
};

constexpr long long JSON_BIG = 1000000000000000000LL;  // 10^18
constexpr int JSON_MAX_DEPTH = 32;

struct JsonError {
  const char* why = nullptr;  // nullptr: the text is one JSON value
  size_t at = 0;              // the byte offset where reading stopped
  bool endsEarly = false;     // the text ends inside an object or array
  bool trailing = false;      // a whole value, and more text after it
};

// Reads the text p[0..n) as one JSON value, white space around it allowed
// and nothing else. On failure v holds what was read so far.
JsonError jsonRead(const char* p, size_t n, JsonValue* v);

// The code points of UTF-8 text (as jsonRead leaves it) as one byte each:
// true when every one is at most U+00FF; otherwise false, *wide the first
// code point above.
bool jsonLatin1(const std::string& utf8, std::string* bytes, uint32_t* wide);
