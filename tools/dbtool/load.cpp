// dbtool load: creates a database from the output of `dump --format json`.
// The first line describes the database (record length, duplicates
// setting, key directory, and the index and direction the dump followed);
// each further line is one record with its record number. Records come back
// at their numbers, and in the order of the dump, so that duplicate keys of
// the dumped index keep their order and a dump of the loaded database is
// the dump that was loaded, byte for byte.
//
// The input is read twice: first every line is checked (and standard input
// kept in a temporary file beside NAME), then the database is made. To
// place each record at its number in the dump's order through the engine,
// all numbers up to the highest are allocated and then freed in an order
// that makes the free chain hand them out as the dump lists them (btAdd
// takes the head of the chain); the numbers no record names stay on the
// chain, lowest first. Whatever goes wrong, the files this run created are
// removed.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
#include "tools/dbtool/rawdb.h"

namespace {

const char* USAGE = "usage: dbtool load NAME [FILE]\n";
const char* HELP =
    "usage: dbtool load NAME [FILE]\n"
    "\n"
    "Creates the database NAME (NAME.dt, NAME.nx0 ...) from FILE, or from\n"
    "standard input when FILE is absent or -, as `dbtool dump --format json`\n"
    "prints it: a first line describing the database, e.g.\n"
    "  {\"recordLength\":40,\"duplicates\":1,\"keys\":[[0,8],[20,8]],\"index\":0,\"reverse\":false}\n"
    "then one line per record, {\"record\":N,\"keys\":[...],\"bytes\":\"HEX\"}, where\n"
    "\"keys\" may be left out (when given, they must be the keys of the bytes).\n"
    "Each record is stored at its record number (2 and up, each once); the\n"
    "numbers between them are free. Every line is checked before anything is\n"
    "written; a bad line is named by its number and nothing is created.\n"
    "\n"
    "Exit status: 0 loaded, 1 the engine failed (nothing is left behind),\n"
    "2 bad usage, bad input or an existing NAME.\n";

constexpr int32_t MAX_RECORD = 16777215;

// ---- A small JSON reader -----------------------------------------------------------

struct Json {
  enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } type = NUL;
  bool boolean = false;
  long long number = 0;
  std::string text;                                   // a string's bytes
  std::vector<Json> items;        // an array; an object's values
  std::vector<std::string> names;  // an object's member names, in order

  const Json* member(const char* name) const {
    for (size_t i = 0; i < names.size(); i++) {
      if (names[i] == name) return &items[i];
    }
    return nullptr;
  }
};

struct Parser {
  const std::string& s;
  size_t at = 0;
  const char* error = nullptr;

  void space() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r')) at++;
  }
  bool fail(const char* why) {
    if (error == nullptr) error = why;
    return false;
  }
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (s.compare(at, n, word) != 0) return fail("not JSON");
    at += n;
    return true;
  }
  int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A string whose characters are bytes: \u escapes above 00ff are refused.
  bool string(std::string* out) {
    at++;  // the opening quote
    while (at < s.size() && s[at] != '"') {
      unsigned char c = static_cast<unsigned char>(s[at++]);
      if (c < 0x20) return fail("a control character inside a string");
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (at >= s.size()) break;
      char e = s[at++];
      const char* simple = std::strchr("\"\\/bfnrt", e);
      if (simple != nullptr && e != '\0') {
        static const char VALUES[] = "\"\\/\b\f\n\r\t";
        out->push_back(VALUES[simple - "\"\\/bfnrt"]);
      } else if (e == 'u') {
        int v = 0;
        for (int i = 0; i < 4; i++) {
          int d = at < s.size() ? hexDigit(s[at++]) : -1;
          if (d < 0) return fail("a bad \\u escape");
          v = v * 16 + d;
        }
        if (v > 0xff) return fail("a \\u escape above \\u00ff (strings hold bytes)");
        out->push_back(static_cast<char>(v));
      } else {
        return fail("a bad escape inside a string");
      }
    }
    if (at >= s.size()) return fail("a string without its closing quote");
    at++;
    return true;
  }
  bool number(long long* out) {
    size_t start = at;
    if (at < s.size() && s[at] == '-') at++;
    size_t digits = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - digits < 12) at++;
    if (at == digits) return fail("not JSON");
    if (at < s.size() && (s[at] == '.' || s[at] == 'e' || s[at] == 'E' || (s[at] >= '0' && s[at] <= '9')))
      return fail("a number that is not a whole number of at most 12 digits");
    *out = std::stoll(s.substr(start, at - start));
    return true;
  }
  bool value(Json* v, int depth) {
    if (depth > 8) return fail("nested too deeply");
    space();
    if (at >= s.size()) return fail("the line ends too early");
    char c = s[at];
    if (c == '{') return object(v, depth);
    if (c == '[') {
      v->type = Json::ARRAY;
      return sequence(']', "an array without its closing bracket", [&] {
        v->items.emplace_back();
        return value(&v->items.back(), depth + 1);
      });
    }
    if (c == '"') {
      v->type = Json::STRING;
      return string(&v->text);
    }
    if (c == 't' || c == 'f') {
      v->type = Json::BOOL;
      v->boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') return literal("null");
    v->type = Json::NUMBER;
    return number(&v->number);
  }
  bool object(Json* v, int depth) {
    v->type = Json::OBJECT;
    return sequence('}', "an object without its closing brace", [&] {
      space();
      if (at >= s.size() || s[at] != '"') return fail("an object member without a quoted name");
      std::string name;
      if (!string(&name)) return false;
      if (v->member(name.c_str()) != nullptr) return fail("a member named twice");
      space();
      if (at >= s.size() || s[at] != ':') return fail("a member name without its colon");
      at++;
      v->names.push_back(name);
      v->items.emplace_back();
      return value(&v->items.back(), depth + 1);
    });
  }
  // The elements of an array or the members of an object, from the opening
  // mark (at) past the closing one: item reads one element, and a comma
  // stands between two.
  template <typename Item>
  bool sequence(char close, const char* unclosed, Item item) {
    at++;
    space();
    if (at < s.size() && s[at] == close) return ++at, true;
    for (;;) {
      if (!item()) return false;
      space();
      if (at < s.size() && s[at] == ',') {
        at++;
        continue;
      }
      if (at < s.size() && s[at] == close) return ++at, true;
      return fail(unclosed);
    }
  }
};

// Parses one line holding one JSON object; the reason it is not, or nullptr.
const char* parseLine(const std::string& line, Json* v) {
  Parser p{line};
  p.space();
  if (p.at >= line.size() || line[p.at] != '{') return "not a JSON object";
  if (!p.object(v, 0)) return p.error;
  p.space();
  if (p.at != line.size()) return "text after the object";
  return nullptr;
}

// ---- The dump's lines ------------------------------------------------------------------

struct Description {
  int16_t recLen = 0;
  int16_t dups = 0;
  KeyDir dir{};
  int index = 0;
  bool reverse = false;
};

struct Input {
  std::string name;  // for messages
  std::FILE* f = nullptr;
  long line = 0;
  bool next(std::string* text) {
    text->clear();
    char buf[4096];
    bool any = false;
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
      any = true;
      size_t n = std::strlen(buf);
      // A NUL inside the line ends what fgets shows of it: such a line is
      // not JSON either way, and the rest of it is read as text.
      if (n > 0 && buf[n - 1] == '\n') {
        text->append(buf, n - 1);
        break;
      }
      text->append(buf, n);
    }
    if (!any) return false;
    line++;
    return true;
  }
};

bool bad(const Input& in, const std::string& why) {
  plErr("dbtool: %s: line %ld: %s\n", in.name.c_str(), in.line, why.c_str());
  return false;
}

bool wholeNumber(const Json* v, long long lo, long long hi, long long* out) {
  if (v == nullptr || v->type != Json::NUMBER || v->number < lo || v->number > hi) return false;
  *out = v->number;
  return true;
}

bool onlyMembers(const Json& v, std::initializer_list<const char*> names, std::string* unknown) {
  for (const std::string& m : v.names) {
    bool known = false;
    for (const char* n : names) known = known || m == n;
    if (!known) {
      *unknown = m;
      return false;
    }
  }
  return true;
}

bool readDescription(Input& in, Description* d) {
  std::string text;
  if (!in.next(&text)) {
    in.line = 1;
    return bad(in, "empty input: the first line must describe the database");
  }
  Json v;
  if (const char* why = parseLine(text, &v)) return bad(in, why);
  std::string unknown;
  if (!onlyMembers(v, {"recordLength", "duplicates", "keys", "index", "reverse"}, &unknown))
    return bad(in, std::string("unknown member \"") + unknown + "\" in the description of the database");
  long long n;
  if (!wholeNumber(v.member("recordLength"), keyDirSize(1), 32767, &n))
    return bad(in, "\"recordLength\" must be a record length of 6 to 32767 bytes");
  d->recLen = static_cast<int16_t>(n);
  if (!wholeNumber(v.member("duplicates"), 0, 1, &n)) return bad(in, "\"duplicates\" must be 0 or 1");
  d->dups = static_cast<int16_t>(n);
  const Json* keys = v.member("keys");
  if (keys == nullptr || keys->type != Json::ARRAY || keys->items.empty() || keys->items.size() > MAX_INDEXES)
    return bad(in, "\"keys\" must list 1 to 5 keys as [offset,length]");
  d->dir.nKeys = static_cast<int16_t>(keys->items.size());
  int maxLen = d->dups ? MAX_DUPS_KEY : MAX_KEY_LEN;
  for (size_t k = 0; k < keys->items.size(); k++) {
    const Json& def = keys->items[k];
    long long off, len;
    if (def.type != Json::ARRAY || def.items.size() != 2 || !wholeNumber(&def.items[0], 0, 32767, &off) ||
        !wholeNumber(&def.items[1], 1, maxLen, &len) || off + len > d->recLen)
      return bad(in, std::string("key ") + std::to_string(k) + " must be [offset,length], 1 to 20 bytes (17 with duplicates) inside the record");
    d->dir.defs[k] = KeyDef{static_cast<int16_t>(off), static_cast<int16_t>(len)};
  }
  if (keyDirSize(d->dir.nKeys) > d->recLen) return bad(in, "the record is too short for its key directory");
  if (v.member("index") != nullptr) {
    if (!wholeNumber(v.member("index"), 0, d->dir.nKeys - 1, &n)) return bad(in, "\"index\" must name one of the keys");
    d->index = static_cast<int>(n);
  }
  if (const Json* r = v.member("reverse")) {
    if (r->type != Json::BOOL) return bad(in, "\"reverse\" must be true or false");
    d->reverse = r->boolean;
  }
  return true;
}

bool fromHex(const std::string& hex, std::vector<uint8_t>* bytes) {
  if (hex.size() != 2 * bytes->size()) return false;
  for (size_t i = 0; i < bytes->size(); i++) {
    int v = 0;
    for (int j = 0; j < 2; j++) {
      char c = hex[2 * i + static_cast<size_t>(j)];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    (*bytes)[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// One record line: its number and bytes; false (after the message) when bad.
bool readRecord(Input& in, const std::string& text, const Description& d, int32_t* number, std::vector<uint8_t>* bytes) {
  Json v;
  if (const char* why = parseLine(text, &v)) return bad(in, why);
  std::string unknown;
  if (!onlyMembers(v, {"record", "keys", "bytes"}, &unknown)) return bad(in, std::string("unknown member \"") + unknown + "\" in a record");
  long long n;
  const Json* rec = v.member("record");
  if (rec == nullptr || rec->type != Json::NUMBER) return bad(in, "a record without its \"record\" number");
  if (!wholeNumber(rec, 2, MAX_RECORD, &n))
    return bad(in, std::string("record number ") + std::to_string(rec->number) + " out of range (2 to 16777215; record 1 holds the key directory)");
  *number = static_cast<int32_t>(n);
  const Json* hex = v.member("bytes");
  bytes->assign(static_cast<size_t>(d.recLen), 0);
  if (hex == nullptr || hex->type != Json::STRING) return bad(in, "a record without its \"bytes\"");
  if (!fromHex(hex->text, bytes))
    return bad(in, std::string("\"bytes\" must be ") + std::to_string(2 * d.recLen) + " hex digits (the record length in bytes, two digits each)");
  if (const Json* keys = v.member("keys")) {
    if (keys->type != Json::ARRAY || keys->items.size() != static_cast<size_t>(d.dir.nKeys))
      return bad(in, std::string("\"keys\" must list ") + std::to_string(d.dir.nKeys) + " key strings");
    for (int k = 0; k < d.dir.nKeys; k++) {
      uint8_t key[KEY_BUFFER];
      rawMakeKey(bytes->data(), d.dir.defs[k], key);
      const Json& given = keys->items[static_cast<size_t>(k)];
      if (given.type != Json::STRING || given.text != reinterpret_cast<const char*>(key))
        return bad(in, std::string("key ") + std::to_string(k) + " does not match the record's bytes (leave \"keys\" out when you change the bytes)");
    }
  }
  return true;
}

// ---- Loading ---------------------------------------------------------------------------

struct Load {
  std::string base;
  Description d;
  std::vector<int32_t> order;  // record numbers in the order of the dump
  std::vector<long> lineOf;    // the line of each, for messages
  int32_t highest = 1;
  std::vector<std::string> created;
};

// First pass: every line, checked; the order of the records.
bool scan(Input& in, Load& l) {
  if (!readDescription(in, &l.d)) return false;
  std::vector<long> seenAt;  // line of each record number met, 0 for none
  std::string text;
  std::vector<uint8_t> bytes;
  while (in.next(&text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    int32_t n;
    if (!readRecord(in, text, l.d, &n, &bytes)) return false;
    if (static_cast<size_t>(n) >= seenAt.size()) seenAt.resize(static_cast<size_t>(n) + 1, 0);
    if (seenAt[static_cast<size_t>(n)] != 0)
      return bad(in, "record " + std::to_string(n) + " appears twice (first on line " +
                         std::to_string(seenAt[static_cast<size_t>(n)]) + ")");
    seenAt[static_cast<size_t>(n)] = in.line;
    l.order.push_back(n);
    l.lineOf.push_back(in.line);
    if (n > l.highest) l.highest = n;
  }
  if (std::ferror(in.f)) return bad(in, "cannot be read further");
  return true;
}

// Second pass: the database, records placed through the free chain.
bool build(Input& in, Load& l) {
  KeyDef keys[MAX_INDEXES + 1];
  for (int k = 0; k < l.d.dir.nKeys; k++) keys[k] = l.d.dir.defs[k];
  keys[l.d.dir.nKeys] = KeyDef{-1, 0};
  btCreate(l.base.c_str(), l.d.recLen, keys, l.d.dups);
  l.created.push_back(rawDataName(l.base));
  for (int k = 0; k < l.d.dir.nKeys; k++) l.created.push_back(rawIndexName(l.base, k));
  int h = btOpen(l.base.c_str());
  if (h == 0) {
    plErr("dbtool: %s: cannot be opened after its creation\n", l.base.c_str());
    return false;
  }
  int slot = btSlotOf(h)->dataSlot;
  bool ok = true;
  for (int32_t n = 2; n <= l.highest && ok; n++) ok = filAlloc(slot) == n;
  // The dump's order, reversed where the dump ran from the last key, so
  // that duplicates take their sequence numbers as the dump shows them.
  std::vector<int32_t> addOrder = l.order;
  if (l.d.reverse) {
    std::reverse(addOrder.begin(), addOrder.end());
  }
  // Free first what must come off the chain last: the unnamed numbers,
  // highest first, then the records from the last one added.
  std::vector<uint8_t> named(static_cast<size_t>(l.highest) + 1, 0);
  for (int32_t n : addOrder) named[static_cast<size_t>(n)] = 1;
  for (int32_t n = l.highest; n >= 2 && ok; n--) {
    if (!named[static_cast<size_t>(n)]) ok = filFree(slot, n) == 0;
  }
  for (size_t i = addOrder.size(); i-- > 0 && ok;) ok = filFree(slot, addOrder[i]) == 0;
  if (!ok) plErr("dbtool: %s: the record numbers could not be laid out\n", l.base.c_str());
  // Read the records again, now to add them.
  Input again = in;
  again.line = 0;
  std::rewind(again.f);
  std::string text;
  again.next(&text);
  std::vector<uint8_t> bytes;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> held;  // a reversed dump adds from its end
  size_t added = 0;
  auto add = [&](int32_t n, const std::vector<uint8_t>& rec, long line) {
    if (!ok) return;
    if (btAdd(h, rec.data()) != 1) {
      plErr("dbtool: %s: line %ld: record %d was refused (its key in an index that allows no duplicates is there "
            "already, or a write failed)\n",
            in.name.c_str(), line, n);
      ok = false;
    } else if (btCurrent(h, nullptr) != n) {
      plErr("dbtool: %s: line %ld: record %d did not land at its number\n", in.name.c_str(), line, n);
      ok = false;
    }
    added++;
  };
  while (ok && again.next(&text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    int32_t n;
    if (!readRecord(again, text, l.d, &n, &bytes)) {
      ok = false;
      break;
    }
    // Adding from the end of a reversed dump means holding its records; a
    // reversed dump is read into memory once.
    if (l.d.reverse) held.emplace_back(n, bytes);
    else add(n, bytes, again.line);
  }
  for (size_t i = held.size(); i-- > 0 && ok;) add(held[i].first, held[i].second, l.lineOf[i]);
  if (ok && added != l.order.size()) {
    plErr("dbtool: %s: changed while it was loaded (%zu records checked, %zu read again)\n", in.name.c_str(),
          l.order.size(), added);
    ok = false;
  }
  if (btSync(h) != 1) ok = false;
  if (btClose(h) != 1) ok = false;
  return ok;
}

void removeCreated(const Load& l) {
  for (const std::string& f : l.created) (void)plRemove(f.c_str());  // those that exist
}

}  // namespace

int cmdLoad(int argc, char** argv) {
  const char* name = nullptr;
  const char* file = nullptr;
  for (int a = 1; a < argc; a++) {
    if (cliIsHelp(argv[a])) {
      plOut("%s", HELP);
      return 0;
    }
    if (argv[a][0] == '-' && argv[a][1] != '\0') return cliUsage(USAGE, "load: unknown option '%s'", argv[a]);
    if (name == nullptr) name = argv[a];
    else if (file == nullptr) file = argv[a];
    else return cliUsage(USAGE, "load: unexpected argument '%s'", argv[a]);
  }
  if (name == nullptr || std::strcmp(name, "-") == 0) return cliUsage(USAGE, "load: no database named");
  if (std::strlen(name) > MAX_BASE_NAME) {
    plErr("dbtool: %s: a database name has at most %d characters\n", name, MAX_BASE_NAME);
    return 2;
  }
  if (rawAnyExists(name, "load creates a new database only")) return 2;
  Load l;
  l.base = name;
  Input in;
  bool fromStdin = file == nullptr || std::strcmp(file, "-") == 0;
  std::string spool = l.base + ".load~";
  if (fromStdin && filExists(spool.c_str())) {
    plErr("dbtool: %s exists already: it would hold standard input while loading\n", spool.c_str());
    return 2;
  }
  if (fromStdin) {
    // Standard input is read twice: keep it in a file beside NAME.
    in.name = "standard input";
    in.f = std::fopen(spool.c_str(), "w+b");
    if (in.f == nullptr) {
      plErr("dbtool: %s: cannot be created to hold standard input\n", spool.c_str());
      return 2;
    }
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
      if (std::fwrite(buf, 1, got, in.f) != got) {
        plErr("dbtool: %s: cannot hold standard input (disk full?)\n", spool.c_str());
        std::fclose(in.f);
        (void)plRemove(spool.c_str());
        return 2;
      }
    }
    std::rewind(in.f);
  } else {
    in.name = file;
    in.f = std::fopen(file, "rb");
    if (in.f == nullptr) {
      plErr("dbtool: %s: %s\n", file, rawOpenFailure(file).c_str());
      return 2;
    }
    struct stat st;
    if (fstat(fileno(in.f), &st) != 0 || !S_ISREG(st.st_mode)) {
      plErr("dbtool: %s: not a regular file (it is read twice; give it on standard input instead)\n", file);
      std::fclose(in.f);
      return 2;
    }
  }
  int status = 0;
  if (!scan(in, l)) {
    status = 2;
  } else if (!build(in, l)) {
    removeCreated(l);
    plErr("dbtool: %s: not loaded; nothing of it is left\n", name);
    status = 1;
  }
  std::fclose(in.f);
  if (fromStdin) (void)plRemove(spool.c_str());
  if (status == 0) plOut("loaded %zu records into %s\n", l.order.size(), name);
  return status;
}
