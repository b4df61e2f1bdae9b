// Names in dbmove's own lines: escaped as dbtool escapes bytes, or quoted
// as a shell word.
#include "convert/shown.h"

#include <cstdio>
#include <cstring>

namespace {

// Makes names fit for messages and for pasted commands. mvShown and mvShellWord take turns in one
// ring of static buffers, so a single message can hold several results; the ninth slot taken
// overwrites the first.
constexpr int SLOTS = 8;
constexpr size_t MIN_RUN = 4;
// A name of a system file is at most 64 bytes; each becomes at most 4.
constexpr size_t SHOWN_SIZE = 4 * 64 + 16;
char slots[SLOTS][SHOWN_SIZE];
int next = 0;

char* slot() {
  char* s = slots[next];
  next = (next + 1) % SLOTS;
  return s;
}

bool plain(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\' && c != '{'; }

void escapeOne(unsigned char c, std::string* out) {
  char buf[8];
  if (plain(c)) {
    out->push_back(static_cast<char>(c));
  } else if (c == '"' || c == '\\' || c == '{') {
    out->push_back('\\');
    out->push_back(static_cast<char>(c));
  } else if (c == 0) {
    out->append("\\0");
  } else {
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out->append(buf);
  }
}

// strchr also matches the terminating NUL, so c must not be 0; mvShellWord stops at strlen and
// never passes one.
bool shellSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("._-/+,:@%", c) != nullptr;
}

}  // namespace

std::string mvEscapeBytes(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n;) {
    size_t run = 1;
    while (i + run < n && p[i + run] == p[i]) run++;
    escapeOne(p[i], &s);
    // Five bytes E9 become \xe9{5}, three become \xe9\xe9\xe9. Plain runs are never shortened, and
    // a literal { is escaped, so a count cannot be mistaken for text.
    if (!plain(p[i]) && run >= MIN_RUN) {
      s += "{" + std::to_string(run) + "}";
      i += run;
    } else {
      i++;
    }
  }
  return s;
}

const char* mvShown(const char* name) {
  char* out = slot();
  const std::string s = mvEscapeBytes(reinterpret_cast<const uint8_t*>(name), std::strlen(name));
  std::snprintf(out, SHOWN_SIZE, "%s", s.c_str());
  return out;
}

const char* mvShellWord(const char* name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  const size_t n = std::strlen(name);
  // An empty name is not safe but is printable, so it comes out as a pair of single quotes.
  bool safe = n > 0, printable = true;
  for (size_t i = 0; i < n; i++) {
    safe = safe && shellSafe(p[i]);
    printable = printable && p[i] >= 0x20 && p[i] <= 0x7E;
  }
  // This is the caller's own string and uses no slot.
  if (safe) return name;
  char* out = slot();
  size_t k = 0;
  if (printable) {
    // Single quotes keep everything but a single quote, written '\''.
    out[k++] = '\'';
    // A step adds at most 4 bytes, so the margin of 8 leaves room for the closing quote and the
    // NUL; a longer name is cut between characters.
    for (size_t i = 0; i < n && k + 8 < SHOWN_SIZE; i++) {
      if (p[i] == '\'') {
        std::memcpy(out + k, "'\\''", 4);
        k += 4;
      } else {
        out[k++] = static_cast<char>(p[i]);
      }
    }
    out[k++] = '\'';
  } else {
    out[k++] = '$';
    out[k++] = '\'';
    for (size_t i = 0; i < n && k + 8 < SHOWN_SIZE; i++) {
      if (p[i] == '\'' || p[i] == '\\') {
        out[k++] = '\\';
        out[k++] = static_cast<char>(p[i]);
      } else if (p[i] >= 0x20 && p[i] <= 0x7E) {
        out[k++] = static_cast<char>(p[i]);
      } else {
        // Always two hex digits, so a digit that follows in the name is not read as part of the
        // escape.
        k += static_cast<size_t>(std::snprintf(out + k, SHOWN_SIZE - k, "\\x%02x", p[i]));
      }
    }
    out[k++] = '\'';
  }
  out[k] = '\0';
  return out;
}
