// Tokens, numbers and escapes of dbtool scripts.
#include "tools/dbtool/script_lex.h"

#include <cstdio>

#include "tools/dbtool/escape.h"

namespace {

// A '\r' is no blank, so one left at the end of a line becomes part of the last plain token.
bool blank(char c) { return c == ' ' || c == '\t'; }

// Reads the quoted token that starts at line[*pos] (the opening quote) and
// leaves *pos just past the closing quote.
const char* quoted(const std::string& line, size_t* pos, std::string* out) {
  size_t i = *pos + 1;
  while (i < line.size() && line[i] != '"') {
    if (line[i] != '\\') {
      out->push_back(line[i++]);
      continue;
    }
    // A backslash that ends the line yields '\0' here, which matches no escape and is refused.
    char e = i + 1 < line.size() ? line[i + 1] : '\0';
    if (e == '\\' || e == '"') {
      out->push_back(e);
      i += 2;
    } else if (uint32_t v; e == 'x' && i + 3 < line.size() && hexValue(line.data() + i + 2, 2, &v)) {
      out->push_back(static_cast<char>(v));
      i += 4;
    } else {
      return "bad escape in quotes (only \\\\, \\\" and \\xHH)";
    }
  }
  if (i >= line.size()) return "missing closing quote";
  i++;
  if (i < line.size() && !blank(line[i])) return "text right after a closing quote";
  *pos = i;
  return nullptr;
}

}  // namespace

bool lexSkipped(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) i++;
  return i == line.size() || line[i] == '#';
}

// A blank line gives no tokens and no error, so a caller that reads the first token must rule such
// lines out with lexSkipped.
const char* lexSplit(const std::string& line, std::vector<std::string>* tokens) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && blank(line[i])) i++;
    if (i == line.size()) return nullptr;
    std::string tok;
    if (line[i] == '"') {
      if (const char* why = quoted(line, &i, &tok)) return why;
    } else {
      while (i < line.size() && !blank(line[i])) tok.push_back(line[i++]);
    }
    // Pushed even when empty: "" is how a script passes an empty argument.
    tokens->push_back(tok);
  }
}

bool lexNumber(const std::string& text, long lo, long hi, long* out) {
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  // Refuses an empty text and a lone '-'.
  if (i == text.size()) return false;
  long long mag = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    mag = mag * 10 + (text[i] - '0');
    // The sign is not applied yet, so the magnitude must exceed both bounds: for -32768..32767,
    // 32768 goes on, as it may be negative, and 32769 stops.
    if (mag > hi + 1LL && mag > -static_cast<long long>(lo)) return false;  // stop before it overflows
  }
  long long v = text[0] == '-' ? -mag : mag;
  if (v < lo || v > hi) return false;
  *out = static_cast<long>(v);
  return true;
}

// Appends to bytes. The room is made first, and a failure cuts it off again, so earlier content
// survives. An odd count rounds down here, but hexToBytes gets the full length.
bool lexHex(const std::string& text, std::string* bytes) {
  const size_t at = bytes->size();
  bytes->resize(at + text.size() / 2);
  if (hexToBytes(text.data(), text.size(), reinterpret_cast<uint8_t*>(bytes->data() + at))) return true;
  bytes->resize(at);
  return false;
}

std::string lexEscape(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (p[i] >= 0x20 && p[i] <= 0x7e && p[i] != '"' && p[i] != '\\') {
      s.push_back(static_cast<char>(p[i]));
    } else {
      // Backslash, x, two digits and the NUL.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", p[i]);
      s += buf;
    }
  }
  return s;
}

// The cast makes bytes from 0x80 up compare as 128..255, not as negative chars.
std::string lexEscape(const std::string& s) {
  return lexEscape(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
