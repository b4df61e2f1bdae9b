// dbtool load: creates a database from the output of `dump --format json`.
// The first line describes the database (record length, duplicates
// setting, key directory, and the index and direction the dump followed);
// each further line is one record with its record number. Records come back
// at their numbers, and in the order of the dump, so that duplicate keys of
// the dumped index keep their order and a dump of the loaded database is
// the dump that was loaded, byte for byte.
//
// Any text equal as JSON to what dump wrote reads the same: members in any
// order, white space between them, characters as UTF-8 or as \u escapes,
// 2.0 for 2 (see json.h). A string's characters are bytes, so a character
// above U+00FF is refused.
//
// An index added to a database allows duplicates whatever the others do;
// the first line of a database with both settings lists each index's in
// "indexDuplicates". The indexes made with the database are index 0 and
// those after it with its setting; the others are added afterwards.
//
// The input is read twice: first every line is checked (and standard input
// kept in a temporary file beside NAME), then the database is made. To
// place each record at its number in the dump's order through the engine,
// all numbers up to the highest are reserved and then put on the free
// chain in the order the dump lists them (btAdd takes the head of the
// chain; see place.h); the numbers no record names stay on the chain,
// lowest first. Whatever goes wrong, the files this run created are
// removed; an interrupt names them and the command that removes them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/refusal.h"
#include "db/db.h"
#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
#include "tools/dbtool/json.h"
#include "tools/dbtool/place.h"
#include "tools/dbtool/progress.h"
#include "tools/dbtool/rawdb.h"

namespace {

const char* USAGE = "usage: dbtool load NAME [FILE] [--quiet]\n";
const char* HELP =
    "usage: dbtool load NAME [FILE] [--quiet]\n"
    "\n"
    "Creates the database NAME (NAME.dt, NAME.nx0 ...) from FILE, or from\n"
    "standard input when FILE is absent or -, as `dbtool dump --format json`\n"
    "prints it: a first line describing the database, e.g.\n"
    "  {\"recordLength\":40,\"duplicates\":1,\"keys\":[[0,8],[20,8]],\"index\":0,\"reverse\":false}\n"
    "(with \"indexDuplicates\":[0,1] when the indexes differ in allowing\n"
    "duplicates), then one line per record, {\"record\":N,\"keys\":[...],\n"
    "\"bytes\":\"HEX\"}, where \"keys\" may be left out (when given, they must be\n"
    "the keys of the bytes). Any JSON equal to that reads the same: members in\n"
    "any order, spaces, UTF-8 or \\u escapes (characters up to U+00FF, one byte\n"
    "each), 2.0 for 2; but one object per line.\n"
    "Each record is stored at its record number (2 and up, each once); the\n"
    "numbers between them are free. Every line is checked before anything is\n"
    "written; a bad line is named by its number and nothing is created.\n"
    "On a terminal a progress line on standard error shows how far the load\n"
    "is (both passes, as records); --quiet (-q) turns it off.\n"
    "\n"
    "Exit status: 0 loaded, 1 the engine failed (nothing is left behind) or\n"
    "only standard output failed (NAME is loaded; a line says so), 2 bad\n"
    "usage, bad input or an existing NAME.\n";

constexpr int32_t MAX_RECORD = 16777215;

// ---- The dump's lines ------------------------------------------------------------------

struct Description {
  int16_t recLen = 0;
  int16_t dups = 0;                // "duplicates": the setting of the index followed
  int16_t keyDups[MAX_INDEXES] = {};  // each index's own
  KeyDir dir{};
  int index = 0;
  bool reverse = false;
};

// The input, read through the platform layer a block at a time and cut
// into lines; a line may hold any byte, and the last may lack its end.
struct Input {
  std::string name;  // for messages
  int fd = -1;
  long line = 0;
  std::string text;    // the last line read, without its line end
  int64_t offset = 0;  // bytes read so far
  int error = 0;       // why a read failed (the system's error), else 0
  std::vector<char> block = std::vector<char>(65536);
  size_t at = 0, end = 0;  // the bytes of block not cut into lines yet

  ~Input() { close(); }
  void close() {
    if (fd >= 0) (void)plClose(fd);  // only read: its close loses nothing
    fd = -1;
  }
  // The next line; false at the end of the input or after a failed read.
  bool next() {
    text.clear();
    if (error != 0) return false;  // what follows a failed read is not the next line
    bool any = false;
    for (;;) {
      const char* from = block.data() + at;
      const char* lineEnd = static_cast<const char*>(std::memchr(from, '\n', end - at));
      const size_t n = lineEnd != nullptr ? static_cast<size_t>(lineEnd - from) + 1 : end - at;
      text.append(from, lineEnd != nullptr ? n - 1 : n);
      at += n;
      offset += static_cast<int64_t>(n);
      any = any || n > 0;
      if (lineEnd != nullptr) break;
      if (!fill()) {
        if (error != 0 || !any) return false;
        break;
      }
    }
    line++;
    return true;
  }
  bool fill() {
    const int32_t got = plRead(fd, block.data(), static_cast<int32_t>(block.size()));
    if (got < 0) error = plError();
    at = 0;
    end = got > 0 ? static_cast<size_t>(got) : 0;
    return got > 0;
  }
  bool blank() const { return text.find_first_not_of(" \t\r") == std::string::npos; }
  // Back to the first line; false (error set) when the input cannot be
  // read again.
  bool restart() {
    line = 0;
    offset = 0;
    at = end = 0;
    if (plSeek(fd, 0) == 0) return true;
    error = plError();
    return false;
  }
};

bool bad(const Input& in, const std::string& why) {
  progressHide();
  plErr("dbtool: %s: line %ld: %s\n", in.name.c_str(), in.line, why.c_str());
  return false;
}

// The line just read as one JSON object; false after the message.
bool readObject(const Input& in, JsonValue* v) {
  JsonError e = jsonRead(in.text.data(), in.text.size(), v);
  size_t first = in.text.find_first_not_of(" \t\r");
  if (first == std::string::npos || in.text[first] != '{') return bad(in, "not a JSON object");
  if (e.endsEarly)
    return bad(in, "the object does not end on its line: load reads one JSON object per line, as dump writes "
                   "them (jq -c . puts each object of a pretty-printed file on one line)");
  if (e.trailing) return bad(in, "text after the object");
  if (e.why != nullptr) return bad(in, e.why);
  return true;
}

bool wholeNumber(const JsonValue* v, long long lo, long long hi, long long* out) {
  if (v == nullptr || v->type != JsonValue::NUMBER || !v->whole || v->integer < lo || v->integer > hi) return false;
  *out = v->integer;
  return true;
}

bool onlyMembers(const JsonValue& v, std::initializer_list<const char*> names, std::string* unknown) {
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

// "duplicates", and "indexDuplicates" when given, into d->keyDups.
bool readDuplicates(const Input& in, const JsonValue& v, Description* d) {
  long long n;
  if (!wholeNumber(v.member("duplicates"), 0, 1, &n)) return bad(in, "\"duplicates\" must be 0 or 1");
  d->dups = static_cast<int16_t>(n);
  const JsonValue* each = v.member("indexDuplicates");
  for (int k = 0; k < d->dir.nKeys; k++) d->keyDups[k] = d->dups;
  if (each == nullptr) return true;
  if (each->type != JsonValue::ARRAY || each->items.size() != static_cast<size_t>(d->dir.nKeys))
    return bad(in, "\"indexDuplicates\" must list 0 or 1 for each of the " + std::to_string(d->dir.nKeys) + " keys");
  for (int k = 0; k < d->dir.nKeys; k++) {
    if (!wholeNumber(&each->items[static_cast<size_t>(k)], 0, 1, &n))
      return bad(in, "\"indexDuplicates\" must list 0 or 1 for each of the " + std::to_string(d->dir.nKeys) + " keys");
    d->keyDups[k] = static_cast<int16_t>(n);
    // The engine makes the indexes of a new database with one setting and
    // adds every further one allowing duplicates.
    if (k > 0 && d->keyDups[k] == 0 && d->keyDups[k - 1] == 1)
      return bad(in, "index " + std::to_string(k) + " allows no duplicates after an index that allows them: an index "
                     "added to a database allows duplicates, so such a database cannot be made");
  }
  return true;
}

bool readDescription(Input& in, Description* d) {
  if (!in.next()) {
    in.line = 1;
    return bad(in, in.error != 0 ? std::string("cannot be read: ") + plErrorText(in.error)
                                 : "empty input: the first line must describe the database");
  }
  JsonValue v;
  if (!readObject(in, &v)) return false;
  std::string unknown;
  if (!onlyMembers(v, {"recordLength", "duplicates", "indexDuplicates", "keys", "index", "reverse"}, &unknown))
    return bad(in, std::string("unknown member \"") + unknown + "\" in the description of the database");
  long long n;
  if (!wholeNumber(v.member("recordLength"), keyDirSize(1), 32767, &n))
    return bad(in, "\"recordLength\" must be a record length of 6 to 32767 bytes");
  d->recLen = static_cast<int16_t>(n);
  const JsonValue* keys = v.member("keys");
  if (keys == nullptr || keys->type != JsonValue::ARRAY || keys->items.empty() || keys->items.size() > MAX_INDEXES)
    return bad(in, "\"keys\" must list 1 to 5 keys as [offset,length]");
  d->dir.nKeys = static_cast<int16_t>(keys->items.size());
  if (!readDuplicates(in, v, d)) return false;
  for (size_t k = 0; k < keys->items.size(); k++) {
    const JsonValue& def = keys->items[k];
    long long off, len;
    int maxLen = d->keyDups[k] ? MAX_DUPS_KEY : MAX_KEY_LEN;
    if (def.type != JsonValue::ARRAY || def.items.size() != 2 || !wholeNumber(&def.items[0], 0, 32767, &off) ||
        !wholeNumber(&def.items[1], 1, maxLen, &len) || off + len > d->recLen)
      return bad(in, std::string("key ") + std::to_string(k) + " must be [offset,length], 1 to 20 bytes (17 with duplicates) inside the record");
    d->dir.defs[k] = KeyDef{static_cast<int16_t>(off), static_cast<int16_t>(len)};
  }
  if (keyDirSize(d->dir.nKeys) > d->recLen) return bad(in, "the record is too short for its key directory");
  if (v.member("index") != nullptr) {
    if (!wholeNumber(v.member("index"), 0, d->dir.nKeys - 1, &n)) return bad(in, "\"index\" must name one of the keys");
    d->index = static_cast<int>(n);
  }
  if (const JsonValue* r = v.member("reverse")) {
    if (r->type != JsonValue::BOOL) return bad(in, "\"reverse\" must be true or false");
    d->reverse = r->boolean;
  }
  if (v.member("indexDuplicates") != nullptr && d->dups != d->keyDups[d->index])
    return bad(in, "\"duplicates\" must be the setting of the index followed (index " + std::to_string(d->index) +
                   " in \"indexDuplicates\")");
  return true;
}

// Checks the "keys" of a record line against its bytes.
bool keysMatch(const Input& in, const JsonValue& keys, const Description& d, const std::vector<uint8_t>& bytes) {
  if (keys.type != JsonValue::ARRAY || keys.items.size() != static_cast<size_t>(d.dir.nKeys))
    return bad(in, std::string("\"keys\" must list ") + std::to_string(d.dir.nKeys) + " key strings");
  std::string given;
  for (int k = 0; k < d.dir.nKeys; k++) {
    uint8_t key[KEY_BUFFER];
    rawMakeKey(bytes.data(), d.dir.defs[k], key);
    const JsonValue& v = keys.items[static_cast<size_t>(k)];
    uint32_t wide = 0;
    if (v.type == JsonValue::STRING && !jsonLatin1(v.text, &given, &wide)) {
      char cp[16];
      std::snprintf(cp, sizeof cp, "U+%04X", static_cast<unsigned>(wide));
      return bad(in, std::string("key ") + std::to_string(k) + " holds the character " + cp +
                         ", which is no byte (a key's characters are its bytes, U+0000 to U+00FF)");
    }
    if (v.type != JsonValue::STRING || given != reinterpret_cast<const char*>(key))
      return bad(in, std::string("key ") + std::to_string(k) + " does not match the record's bytes (leave \"keys\" out when you change the bytes)");
  }
  return true;
}

// The record on the line just read: its number and bytes; false (after the
// message) when bad.
bool readRecord(const Input& in, const Description& d, int32_t* number, std::vector<uint8_t>* bytes) {
  JsonValue v;
  if (!readObject(in, &v)) return false;
  std::string unknown;
  if (!onlyMembers(v, {"record", "keys", "bytes"}, &unknown)) return bad(in, std::string("unknown member \"") + unknown + "\" in a record");
  long long n;
  const JsonValue* rec = v.member("record");
  if (rec == nullptr || rec->type != JsonValue::NUMBER) return bad(in, "a record without its \"record\" number");
  if (!rec->whole) return bad(in, "record number " + rec->text + " is not a whole number");
  if (!wholeNumber(rec, 2, MAX_RECORD, &n))
    return bad(in, "record number " + rec->text + " out of range (2 to 16777215; record 1 holds the key directory)");
  *number = static_cast<int32_t>(n);
  const JsonValue* hex = v.member("bytes");
  bytes->assign(static_cast<size_t>(d.recLen), 0);
  if (hex == nullptr || hex->type != JsonValue::STRING) return bad(in, "a record without its \"bytes\"");
  if (hex->text.size() != 2 * bytes->size() || !hexToBytes(hex->text.data(), hex->text.size(), bytes->data()))
    return bad(in, std::string("\"bytes\" must be ") + std::to_string(2 * d.recLen) + " hex digits (the record length in bytes, two digits each)");
  if (const JsonValue* keys = v.member("keys")) return keysMatch(in, *keys, d, *bytes);
  return true;
}

// ---- Loading ---------------------------------------------------------------------------

struct Load {
  std::string base;
  // How far the load is, over both passes: the bytes of the input checked,
  // then the records added (each counting for its share of those bytes),
  // shown as records.
  Progress progress;
  int64_t size = 0;  // bytes of the input
  std::string spool;  // the copy of standard input, or empty
  int indexesMade = -1;  // index files this run made; -1 before the database was made
  Description d;
  std::vector<int32_t> order;  // record numbers in the order of the dump
  std::vector<long> lineOf;    // the line of each, for messages
  int32_t highest = 1;
};

// The files of the new database: the data file and every index file.
std::vector<std::string> databaseFiles(const Load& l) {
  std::vector<std::string> files{rawDataName(l.base)};
  for (int k = 0; k < l.d.dir.nKeys; k++) files.push_back(rawIndexName(l.base, k));
  return files;
}

// A name as one word of a shell command.
std::string shellWord(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/+-~") == std::string::npos)
    return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

enum Stage { READING, BUILDING, LOADED };

// What an interrupt says from now on: what this run leaves, and the command
// that removes it. While the database is made, which of its files exist is
// not known here; none did before the run, so each of them is this run's.
void onInterrupt(const Load& l, Stage stage) {
  std::string files;
  if (stage == BUILDING) {
    for (const std::string& f : databaseFiles(l)) files += " " + shellWord(f);
  }
  if (!l.spool.empty()) files += " " + shellWord(l.spool);
  // A progress line on the terminal stays, with the interrupt below it.
  std::string text = l.progress.active ? "\n" : "";
  if (stage == READING) text += "dbtool: load interrupted; nothing of " + l.base + " was created\n";
  else if (stage == BUILDING) text += "dbtool: load interrupted; " + l.base + " is incomplete\n";
  else text += "dbtool: load interrupted after " + l.base + " was loaded whole\n";
  if (!files.empty()) text += "dbtool: to try again, first remove the files this run created: rm -f" + files + "\n";
  plInterruptText(text.c_str());
}

// First pass: every line, checked; the order of the records.
bool scan(Input& in, Load& l) {
  if (!readDescription(in, &l.d)) return false;
  const int64_t seenFirst = in.offset;  // the description line
  std::vector<long> seenAt;  // line of each record number met, 0 for none
  std::vector<uint8_t> bytes;
  while (in.next()) {
    progressStep(&l.progress, in.offset);
    if (in.blank()) continue;
    int32_t n;
    if (!readRecord(in, l.d, &n, &bytes)) return false;
    // The records to come, from the length of the first: lines of a dump
    // differ only by their keys.
    if (l.order.empty()) progressShowAs(&l.progress, std::max<int64_t>(1, (l.size - in.offset) / (in.offset - seenFirst) + 1));
    if (static_cast<size_t>(n) >= seenAt.size()) seenAt.resize(static_cast<size_t>(n) + 1, 0);
    if (seenAt[static_cast<size_t>(n)] != 0)
      return bad(in, "record " + std::to_string(n) + " appears twice (first on line " +
                         std::to_string(seenAt[static_cast<size_t>(n)]) + ")");
    seenAt[static_cast<size_t>(n)] = in.line;
    l.order.push_back(n);
    l.lineOf.push_back(in.line);
    if (n > l.highest) l.highest = n;
  }
  if (in.error != 0) return bad(in, std::string("cannot be read further: ") + plErrorText(in.error));
  if (!l.order.empty()) progressShowAs(&l.progress, static_cast<int64_t>(l.order.size()));
  return true;
}

// A failed engine call on the new database, with its reason.
bool engineFailed(const std::string& file, const char* what) {
  progressHide();
  plErr("dbtool: %s: %s: %s\n", file.c_str(), what, mvBtReason());
  return false;
}

// Makes the database with its indexes, each with its own duplicates
// setting; the handle of the open database, or 0 after the message.
int makeDatabase(Load& l) {
  const Description& d = l.d;
  int made = 1;  // the indexes made with the database
  while (made < d.dir.nKeys && d.keyDups[made] == d.keyDups[0]) made++;
  KeyDef keys[MAX_INDEXES + 1];
  for (int k = 0; k < made; k++) keys[k] = d.dir.defs[k];
  keys[made] = KeyDef{-1, 0};
  // A create that fails removes what it made, and nothing else.
  if (btTryCreate(l.base.c_str(), d.recLen, keys, d.keyDups[0]) != 1) {
    (void)engineFailed(l.base, "cannot be created");
    return 0;
  }
  l.indexesMade = made;
  int h = btOpen(l.base.c_str());
  if (h == 0) {
    (void)engineFailed(l.base, "cannot be opened after its creation");
    return 0;
  }
  for (int k = made; k < d.dir.nKeys; k++) {
    // An index that cannot be added leaves no file of its own.
    if (btAddInx(h, d.dir.defs[k].offset, d.dir.defs[k].length, 0) != 1) {
      (void)engineFailed(rawIndexName(l.base, k), "cannot be made");
      (void)btClose(h);  // the load fails either way
      return 0;
    }
    l.indexesMade = k + 1;
  }
  return h;
}

// Every number up to the highest reserved, then put on the free chain so
// that it hands them out in addOrder, the unnamed ones after them, lowest
// first.
bool layOut(const Load& l, int h, const std::vector<int32_t>& addOrder) {
  std::vector<int32_t> chain = addOrder;
  std::vector<uint8_t> named(static_cast<size_t>(l.highest) + 1, 0);
  for (int32_t n : addOrder) named[static_cast<size_t>(n)] = 1;
  for (int32_t n = 2; n <= l.highest; n++) {
    if (!named[static_cast<size_t>(n)]) chain.push_back(n);
  }
  if (placeReserve(h, 2, l.highest) != 0 || placeChain(h, chain) != 0)
    return engineFailed(rawDataName(l.base), "could not be written");
  return true;
}

// The second pass, adding the records: where it is, and whether all went
// well so far.
struct Adding {
  Input& in;
  Load& l;
  int h;
  bool ok;
  size_t added = 0;
};

// Adds one record, which must land at its number.
void addRecord(Adding& a, int32_t n, const std::vector<uint8_t>& rec, long line) {
  if (!a.ok) return;
  if (btAdd(a.h, rec.data()) != 1) {
    progressHide();
    plErr("dbtool: %s: line %ld: record %d could not be added: %s\n", a.in.name.c_str(), line, n, mvBtReason());
    a.ok = false;
  } else if (btCurrent(a.h, nullptr) != n) {
    progressHide();
    plErr("dbtool: %s: line %ld: record %d did not land at its number\n", a.in.name.c_str(), line, n);
    a.ok = false;
  }
  a.added++;
  const int64_t size = a.l.size;
  progressStep(&a.l.progress, size + static_cast<int64_t>(a.added) * size / static_cast<int64_t>(a.l.order.size()));
}

// Reads the records again and adds them in the order laid out: a reversed
// dump from its end, so that it is held in memory once.
void addRecords(Adding& a) {
  if (!a.in.restart()) {
    progressHide();
    plErr("dbtool: %s: cannot be read again: %s\n", a.in.name.c_str(), plErrorText(a.in.error));
    a.ok = false;
    return;
  }
  (void)a.in.next();  // the description, checked by the first pass
  std::vector<uint8_t> bytes;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> held;
  while (a.ok && a.in.next()) {
    if (a.in.blank()) continue;
    int32_t n;
    if (!readRecord(a.in, a.l.d, &n, &bytes)) {
      a.ok = false;
      break;
    }
    if (a.l.d.reverse) held.emplace_back(n, bytes);
    else addRecord(a, n, bytes, a.in.line);
  }
  if (a.ok && a.in.error != 0) a.ok = bad(a.in, std::string("cannot be read further: ") + plErrorText(a.in.error));
  for (size_t i = held.size(); i-- > 0 && a.ok;) addRecord(a, held[i].first, held[i].second, a.l.lineOf[i]);
  if (a.ok && a.added != a.l.order.size()) {
    progressHide();
    plErr("dbtool: %s: changed while it was loaded (%zu records checked, %zu read again)\n", a.in.name.c_str(),
          a.l.order.size(), a.added);
    a.ok = false;
  }
}

// Second pass: the database, records placed through the free chain.
bool build(Input& in, Load& l) {
  onInterrupt(l, BUILDING);
  int h = makeDatabase(l);
  if (h == 0) return false;
  // The dump's order, reversed where the dump ran from the last key, so
  // that duplicates take their sequence numbers as the dump shows them.
  std::vector<int32_t> addOrder = l.order;
  if (l.d.reverse) std::reverse(addOrder.begin(), addOrder.end());
  Adding a{in, l, h, layOut(l, h, addOrder)};
  addRecords(a);
  if (a.ok && btSync(h) != 1) a.ok = engineFailed(l.base, "could not be written completely");
  if (btClose(h) != 1 && a.ok) a.ok = engineFailed(l.base, "could not be closed");
  return a.ok;
}

// Removes what this run created (the data file and the index files made,
// none when the create itself failed); says what could not be removed.
void removeCreated(const Load& l) {
  progressHide();
  bool left = false;
  std::vector<std::string> files = databaseFiles(l);
  files.resize(static_cast<size_t>(l.indexesMade + 1));
  for (const std::string& f : files) {
    if (plRemove(f.c_str()) != 0 && filExists(f.c_str())) {
      plErr("dbtool: %s: could not be removed: %s\n", f.c_str(), plErrorText(plError()));
      left = true;
    }
  }
  if (left) plErr("dbtool: %s: not loaded; remove the files named above\n", l.base.c_str());
  else plErr("dbtool: %s: not loaded; the files this run made are removed\n", l.base.c_str());
}

// Keeps standard input in the spool file, to be read twice; false after
// the message (and nothing left).
bool spoolInput(Load& l, Input* in) {
  in->name = "standard input";
  in->fd = plCreate(l.spool.c_str());  // never one that appeared meanwhile
  if (in->fd < 0) {
    plErr("dbtool: %s: cannot be created to hold standard input: %s\n", l.spool.c_str(), plErrorText(plError()));
    l.spool.clear();
    return false;
  }
  int32_t got;
  while ((got = plRead(STDIN_FILENO, in->block.data(), static_cast<int32_t>(in->block.size()))) > 0) {
    if (plWrite(in->fd, in->block.data(), got) != got) break;
  }
  if (got == 0 && plSeek(in->fd, 0) == 0) return true;
  if (got < 0) plErr("dbtool: standard input cannot be read: %s\n", plErrorText(plError()));
  else plErr("dbtool: %s: cannot hold standard input: %s\n", l.spool.c_str(), plErrorText(plError()));
  in->close();
  (void)plRemove(l.spool.c_str());
  l.spool.clear();
  return false;
}

struct Args {
  const char* name = nullptr;
  const char* file = nullptr;  // nullptr: standard input
  bool quiet = false;
};

// 0 to go on, -1 after the help, else the usage exit status.
int parseArgs(int argc, char** argv, Args* args) {
  for (int a = 1; a < argc; a++) {
    if (cliIsHelp(argv[a])) {
      plOut("%s", HELP);
      return -1;
    }
    if (std::strcmp(argv[a], "--quiet") == 0 || std::strcmp(argv[a], "-q") == 0) {
      args->quiet = true;
      continue;
    }
    if (argv[a][0] == '-' && argv[a][1] != '\0') return cliUsage(USAGE, "load: unknown option '%s'", argv[a]);
    if (args->name == nullptr) args->name = argv[a];
    else if (args->file == nullptr) args->file = argv[a];
    else return cliUsage(USAGE, "load: unexpected argument '%s'", argv[a]);
  }
  if (args->file != nullptr && std::strcmp(args->file, "-") == 0) args->file = nullptr;
  if (args->name == nullptr || std::strcmp(args->name, "-") == 0) return cliUsage(USAGE, "load: no database named");
  return 0;
}

// Refuses, before anything is read, a name that cannot be loaded: one too
// long, a database there already, or a spool file in the way. 0, or 2
// after the message.
int refuseName(const Args& args, const Load& l) {
  if (std::strlen(args.name) > MAX_BASE_NAME) {
    plErr("dbtool: %s: a database name has at most %d characters\n", args.name, MAX_BASE_NAME);
    return 2;
  }
  if (rawAnyExists(args.name, "load creates a new database only")) return 2;
  if (!l.spool.empty() && filExists(l.spool.c_str())) {
    plErr("dbtool: %s exists already: it would hold standard input while loading\n", l.spool.c_str());
    return 2;
  }
  return 0;
}

// Opens FILE, which is read twice and so must be a regular file, or keeps
// standard input in the spool file; false after the message.
bool openInput(const Args& args, Load& l, Input* in) {
  if (args.file == nullptr) return spoolInput(l, in);
  in->name = args.file;
  in->fd = plOpenRead(args.file);
  if (in->fd < 0) {
    plErr("dbtool: %s: cannot be opened for reading: %s\n", args.file, plErrorText(plError()));
    return false;
  }
  struct stat st;
  if (fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    plErr("dbtool: %s: not a regular file (it is read twice; give it on standard input instead)\n", args.file);
    in->close();
    return false;
  }
  return true;
}

// Both passes over the open input, with the progress line; the exit status.
// What a failed second pass made is removed; the input is closed and the
// spool file removed either way.
int loadInput(const Args& args, Load& l, Input& in) {
  l.size = std::max<int64_t>(0, plSize(in.fd));
  progressQuiet(args.quiet);
  progressStart(&l.progress, "load", 2 * l.size);
  onInterrupt(l, READING);
  int status = 0;
  if (!scan(in, l)) {
    status = 2;
  } else if (!build(in, l)) {
    removeCreated(l);
    status = 1;
  }
  progressEnd(&l.progress);
  in.close();
  if (!l.spool.empty()) (void)plRemove(l.spool.c_str());
  l.spool.clear();
  onInterrupt(l, status == 0 ? LOADED : READING);
  return status;
}

// The line that says the load is done. The database is made and sound
// whatever befalls standard output; when only the report of it is lost,
// that is a failure (status 1) that says what is there, not "nothing could
// be done", which the common ending of the commands would make of it.
int reportLoaded(const Load& l) {
  plOut("loaded %zu records into %s\n", l.order.size(), l.base.c_str());
  if (const int err = plOutFailed(); err != 0) {
    plErr("dbtool: standard output could not be written%s%s; %s was loaded all the same (%zu records)\n",
          err > 0 ? ": " : "", err > 0 ? plErrorText(err) : "", l.base.c_str(), l.order.size());
    plExit(1);
  }
  return 0;
}

}  // namespace

int cmdLoad(int argc, char** argv) {
  Args args;
  if (int status = parseArgs(argc, argv, &args); status != 0) return status < 0 ? 0 : status;
  Load l;
  l.base = args.name;
  if (args.file == nullptr) l.spool = l.base + ".load~";
  if (int status = refuseName(args, l); status != 0) return status;
  // A write beyond the file-size limit fails with its reason instead of
  // ending the run without a word.
  plIgnoreFileSizeSignal();
  onInterrupt(l, READING);
  plCatchInterrupts();
  Input in;
  if (!openInput(args, l, &in)) return 2;
  if (int status = loadInput(args, l, in); status != 0) return status;
  return reportLoaded(l);
}
