// Quoted text, JSON strings and hex dumps of raw bytes, and hex digits read
// back.
#include "tools/dbtool/escape.h"

#include <cstdio>
#include <cstring>

#include "convert/shown.h"
#include "recfile/recfile.h"

namespace {

// Renders raw bytes as quoted text, JSON strings, hex strings or a dump, and reads hex digits
// back. The key variants first cut the key to length and then share the routine for plain bytes,
// and hexToBytes decodes each pair through hexValue, so a single digit table decides what counts
// as hex. Nothing is kept between calls.
constexpr size_t DUMP_WIDTH = 16;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key that fills all MAX_KEY_LEN bytes needs no NUL: the bound is tested before the byte, so
// nothing past the key is read.
size_t keyLength(const uint8_t* key) {
  size_t n = 0;
  while (n < MAX_KEY_LEN && key[n] != 0) n++;
  return n;
}

}  // namespace

std::string quoteBytes(const uint8_t* p, size_t n) { return "\"" + mvEscapeBytes(p, n) + "\""; }

std::string quoteKey(const uint8_t* key) { return quoteBytes(key, keyLength(key)); }

std::string jsonBytes(const uint8_t* p, size_t n) {
  std::string s = "\"";
  char buf[8];
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      s += buf;
    }
  }
  return s + "\"";
}

std::string jsonKey(const uint8_t* key) { return jsonBytes(key, keyLength(key)); }

std::string jsonText(const std::string& s) {
  return jsonBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string hexBytes(const uint8_t* p, size_t n) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s += DIGITS[p[i] >> 4];
    s += DIGITS[p[i] & 15];
  }
  return s;
}

bool hexValue(const char* p, size_t n, uint32_t* value) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    const int d = hexDigit(p[i]);
    if (d < 0) return false;
    // "1f" gives 1, then 1 << 4 | 15 = 31. A ninth digit would push the first one out of the 32
    // bits.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

bool hexToBytes(const char* p, size_t n, uint8_t* out) {
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    uint32_t v;
    if (!hexValue(p + i, 2, &v)) return false;
    out[i / 2] = static_cast<uint8_t>(v);
  }
  return true;
}

std::string hexDump(const uint8_t* p, size_t n) {
  std::string s;
  char buf[32];
  bool starred = false;
  for (size_t off = 0; off < n; off += DUMP_WIDTH) {
    size_t len = n - off < DUMP_WIDTH ? n - off : DUMP_WIDTH;
    // The off > 0 test keeps the comparison from reaching before p, and a short last line is
    // printed even if it matches. 48 equal bytes give the line at 0, one "*" and the length
    // 00000030.
    if (off > 0 && len == DUMP_WIDTH && std::memcmp(p + off, p + off - DUMP_WIDTH, DUMP_WIDTH) == 0) {
      if (!starred) s += "*\n";
      starred = true;
      continue;
    }
    starred = false;
    std::snprintf(buf, sizeof buf, "%08zx ", off);
    s += buf;
    for (size_t i = 0; i < DUMP_WIDTH; i++) {
      if (i == 8) s += ' ';
      if (i < len) {
        std::snprintf(buf, sizeof buf, " %02x", p[off + i]);
        s += buf;
      } else {
        // Blanks as wide as a byte keep the bar column aligned on a short last line.
        s += "   ";
      }
    }
    s += "  |";
    for (size_t i = 0; i < len; i++) s += p[off + i] >= 0x20 && p[off + i] < 0x7F ? static_cast<char>(p[off + i]) : '.';
    s += "|\n";
  }
  std::snprintf(buf, sizeof buf, "%08zx\n", n);
  return s + buf;
}
