// The JSON reader of json.h: recursive descent over a bounded text, one
// function per kind of value. Every look at a byte first checks the end.
#include "tools/dbtool/json.h"

#include <cstring>
#include <utility>

#include "tools/dbtool/escape.h"

const JsonValue* JsonValue::member(const char* name) const {
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == name) return &items[i];
  }
  return nullptr;
}

namespace {

struct Reader {
  const char* p;
  size_t n;
  size_t at = 0;
  JsonError error;

  bool more() const { return at < n; }
  unsigned char peek() const { return static_cast<unsigned char>(p[at]); }

  bool fail(const char* why) {
    if (error.why == nullptr) {
      error.why = why;
      error.at = at;
    }
    return false;
  }
  // The text ended where a value went on.
  bool endedEarly(const char* why) {
    if (error.why == nullptr) error.endsEarly = true;
    return fail(why);
  }

  void space() {
    while (more() && (p[at] == ' ' || p[at] == '\t' || p[at] == '\n' || p[at] == '\r')) at++;
  }

  bool literal(const char* word) {
    size_t len = std::strlen(word);
    if (n - at < len || std::memcmp(p + at, word, len) != 0) return fail("not JSON");
    at += len;
    return true;
  }

  static void putUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Four hex digits after "\u".
  bool hex4(uint32_t* v) {
    if (n - at < 4 || !hexValue(p + at, 4, v)) return fail("a bad \\u escape");
    at += 4;
    return true;
  }

  // One escape after its backslash.
  bool escape(std::string* out) {
    if (!more()) return fail("a string without its closing quote");
    char e = p[at++];
    static const char NAMES[] = "\"\\/bfnrt";
    static const char VALUES[] = "\"\\/\b\f\n\r\t";
    if (e != 'u') {
      const char* simple = e != '\0' ? std::strchr(NAMES, e) : nullptr;
      if (simple == nullptr) return fail("a bad escape inside a string");
      out->push_back(VALUES[simple - NAMES]);
      return true;
    }
    uint32_t c;
    if (!hex4(&c)) return false;
    if (c >= 0xDC00 && c <= 0xDFFF) return fail("a \\u escape of the second half of a surrogate pair without its first");
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t low;
      if (n - at < 2 || p[at] != '\\' || p[at + 1] != 'u') return fail("a \\u escape of half a surrogate pair");
      at += 2;
      if (!hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("a \\u escape of half a surrogate pair");
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    putUtf8(c, out);
    return true;
  }

  // One character written as UTF-8 (its first byte at `at`, above 0x7F),
  // copied as it is once it is known to be well formed: no overlong form,
  // no surrogate, nothing above U+10FFFF.
  bool utf8(std::string* out) {
    unsigned char c = peek();
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fail("a byte that is not UTF-8 inside a string");
    }
    if (n - at < static_cast<size_t>(len)) return fail("a byte that is not UTF-8 inside a string");
    for (int i = 1; i < len; i++) {
      unsigned char b = static_cast<unsigned char>(p[at + static_cast<size_t>(i)]);
      if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return fail("a byte that is not UTF-8 inside a string");
    }
    out->append(p + at, static_cast<size_t>(len));
    at += static_cast<size_t>(len);
    return true;
  }

  // A string from its opening quote (at) past its closing one.
  bool string(std::string* out) {
    at++;
    for (;;) {
      // Plain characters go over in one piece.
      size_t run = at;
      while (run < n && p[run] != '"' && p[run] != '\\' && static_cast<unsigned char>(p[run]) >= 0x20 &&
             static_cast<unsigned char>(p[run]) < 0x80)
        run++;
      out->append(p + at, run - at);
      at = run;
      if (!more()) return fail("a string without its closing quote");
      unsigned char c = peek();
      if (c == '"') {
        at++;
        return true;
      }
      if (c < 0x20) return fail("a control character inside a string");
      if (c == '\\') {
        at++;
        if (!escape(out)) return false;
      } else if (!utf8(out)) {
        return false;
      }
    }
  }

  bool digit() const { return more() && peek() >= '0' && peek() <= '9'; }

  // A number in decimal: its significant digits and the power of ten they
  // stand at (the value is digits * 10^power).
  struct Decimal {
    bool negative = false;
    std::string digits;
    long long power = 0;
  };

  // The digits of a number after its sign: an integer part, then a
  // fraction and an exponent if given.
  bool decimal(Decimal* d) {
    if (!digit()) return more() ? fail("not JSON") : endedEarly("the line ends too early");
    if (peek() == '0') {
      at++;
      if (digit()) return fail("a number with a leading zero");
    } else {
      while (digit()) d->digits.push_back(p[at++]);
    }
    if (more() && peek() == '.') {
      at++;
      if (!digit()) return fail("a number without digits after its point");
      while (digit()) {
        d->digits.push_back(p[at++]);
        d->power--;
      }
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      at++;
      bool down = more() && peek() == '-';
      if (more() && (peek() == '-' || peek() == '+')) at++;
      if (!digit()) return fail("a number without digits in its exponent");
      long long e = 0;
      while (digit()) {
        if (e < 1000000000LL) e = e * 10 + (p[at] - '0');
        at++;
      }
      d->power += down ? -e : e;
    }
    return true;
  }

  // The value of a decimal when it is a whole number, worked out exactly.
  static void wholeValue(Decimal d, JsonValue* v) {
    size_t first = d.digits.find_first_not_of('0');
    if (first == std::string::npos) {  // zero, however written
      v->whole = true;
      v->integer = 0;
      return;
    }
    size_t last = d.digits.find_last_not_of('0');
    d.power += static_cast<long long>(d.digits.size() - 1 - last);
    d.digits = d.digits.substr(first, last + 1 - first);
    if (d.power < 0) return;  // a fraction remains
    v->whole = true;
    if (static_cast<long long>(d.digits.size()) + d.power > 18) {
      v->integer = d.negative ? -JSON_BIG : JSON_BIG;
      return;
    }
    long long value = 0;
    for (char c : d.digits) value = value * 10 + (c - '0');
    for (long long i = 0; i < d.power; i++) value *= 10;
    v->integer = d.negative ? -value : value;
  }

  // A number: its text as written, and its value when that is whole.
  bool number(JsonValue* v) {
    size_t start = at;
    Decimal d;
    d.negative = more() && peek() == '-';
    if (d.negative) at++;
    if (!decimal(&d)) return false;
    v->type = JsonValue::NUMBER;
    v->text.assign(p + start, at - start);
    wholeValue(std::move(d), v);
    return true;
  }

  bool value(JsonValue* v, int depth) {
    if (depth > JSON_MAX_DEPTH) return fail("nested too deeply");
    space();
    if (!more()) return endedEarly("the line ends too early");
    unsigned char c = peek();
    if (c == '{') return object(v, depth);
    if (c == '[') {
      v->type = JsonValue::ARRAY;
      return sequence(']', "an array without its closing bracket", [&] {
        v->items.emplace_back();
        return value(&v->items.back(), depth + 1);
      });
    }
    if (c == '"') {
      v->type = JsonValue::STRING;
      return string(&v->text);
    }
    if (c == 't' || c == 'f') {
      v->type = JsonValue::BOOL;
      v->boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') return literal("null");
    return number(v);
  }

  bool object(JsonValue* v, int depth) {
    v->type = JsonValue::OBJECT;
    return sequence('}', "an object without its closing brace", [&] {
      space();
      if (!more()) return endedEarly("the line ends too early");
      if (peek() != '"') return fail("an object member without a quoted name");
      std::string name;
      if (!string(&name)) return false;
      if (v->member(name.c_str()) != nullptr) return fail("a member named twice");
      space();
      if (!more()) return endedEarly("the line ends too early");
      if (peek() != ':') return fail("a member name without its colon");
      at++;
      v->names.push_back(name);
      v->items.emplace_back();
      return value(&v->items.back(), depth + 1);
    });
  }

  // The elements of an array or the members of an object, from the opening
  // mark (at) past the closing one: item reads one, and a comma stands
  // between two.
  template <typename Item>
  bool sequence(char close, const char* unclosed, Item item) {
    at++;
    space();
    if (more() && p[at] == close) return ++at, true;
    for (;;) {
      if (!item()) return false;
      space();
      if (!more()) return endedEarly(unclosed);
      if (p[at] == ',') {
        at++;
        continue;
      }
      if (p[at] == close) return ++at, true;
      return fail(unclosed);
    }
  }
};

}  // namespace

JsonError jsonRead(const char* p, size_t n, JsonValue* v) {
  Reader r{p, n, 0, JsonError{}};
  if (r.value(v, 0)) {
    r.space();
    if (r.more()) {
      r.fail("text after the value");
      r.error.trailing = true;
    }
  }
  return r.error;
}

bool jsonLatin1(const std::string& utf8, std::string* bytes, uint32_t* wide) {
  bytes->clear();
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes->push_back(static_cast<char>(c));
      i++;
    } else if (c < 0xC4 && i + 1 < utf8.size()) {  // two bytes, U+0080 to U+00FF
      bytes->push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
      i += 2;
    } else {
      // The first code point above U+00FF, decoded for the message.
      int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      uint32_t cp = c & (0x7F >> len);
      for (int k = 1; k < len && i + static_cast<size_t>(k) < utf8.size(); k++)
        cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3F);
      *wide = cp;
      return false;
    }
  }
  return true;
}
