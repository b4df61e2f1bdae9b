// dbtool run: reads a script of database calls, one per line, runs each
// against the bt interface and prints one result line per command. A
// malformed line ends the script (status 2) after every open database is
// closed; `abort` ends it at once (status 3) closing nothing, as a crash
// would; the end of the input closes every open database (status 0).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/refusal.h"
#include "db/db_tools.h"
#include "platform/platform.h"
#include "recfile/recfile.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/rawdb.h"
#include "tools/dbtool/script_lex.h"

namespace {

constexpr long I16_MIN = -32768, I16_MAX = 32767;
constexpr long I32_MIN = -2147483647L - 1, I32_MAX = 2147483647L;
constexpr int ANY = -1;  // no upper bound on the argument count

const char SHORT_USAGE[] = "usage: dbtool run [FILE]\n";
const char USAGE[] =
    "usage: dbtool run [FILE]\n"
    "\n"
    "Runs the database calls of a script, one per line, from FILE or from\n"
    "standard input (FILE absent or \"-\"), and prints one result line each.\n"
    "\n"
    "  create NAME RECLEN DUPS OFF:LEN ...  open NAME\n"
    "  close H    sync H    count H         status\n"
    "  add H REC  update H REC  delete H\n"
    "  first H    next H    prev H    last H\n"
    "  find H REC  seek H REC  goto H N  setinx H K\n"
    "  findinx H K TEXT N  addinx H OFF LEN VERBOSE  delinx H K\n"
    "  show H OFF LEN  abort\n"
    "\n"
    "REC is zero or more fields OFF=TEXT or OFF=x:HEX over a zeroed record.\n"
    "Tokens are separated by blanks; \"...\" quotes a whole token, with \\\\,\n"
    "\\\" and \\xHH inside. Lines starting with # are comments.\n"
    "\n"
    "Exit status: 0 end of input, 1 create failed or a database could not\n"
    "be closed at the end, 2 malformed line or unreadable input, 3 abort.\n";

int lineNo = 0;

// Closes every open database; false when one of them could not be closed
// completely (each such one named on standard error).
bool closeAll() {
  bool all = true;
  for (int h = 1; h <= MAX_DBS; h++) {
    const DbSlot* d = btSlotOf(h);
    if (d == nullptr) continue;
    const std::string name = d->baseName;
    if (btClose(h) != 1) {
      plErr("dbtool: can't close %s completely: its last changes may not be on the disk\n", name.c_str());
      all = false;
    }
  }
  return all;
}

[[noreturn]] void malformed(const std::string& what) {
  plErr("dbtool: line %d: %s\n", lineNo, what.c_str());
  (void)closeAll();  // the run fails either way; a close that failed is named
  plExit(2);
}

// One result line, flushed at once so that it survives whatever ends the
// process next.
void result(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void result(const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  std::string line(static_cast<size_t>(std::vsnprintf(nullptr, 0, fmt, ap)) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), fmt, again);
  va_end(again);
  va_end(ap);
  plOut("%s\n", line.c_str());
  std::fflush(stdout);
}

// The tokens of one command; argument i is tokens[i + 1].
struct Args {
  std::vector<std::string> tok;
  const std::string& at(int i) const { return tok[static_cast<size_t>(i) + 1]; }
  int count() const { return static_cast<int>(tok.size()) - 1; }
};

long number(const Args& a, int i, long lo, long hi, const char* what) {
  long v = 0;
  if (!lexNumber(a.at(i), lo, hi, &v)) {
    malformed("bad number '" + lexEscape(a.at(i)) + "' for " + what);
  }
  return v;
}

int handle(const Args& a) { return static_cast<int>(number(a, 0, I16_MIN, I16_MAX, "H")); }
int16_t num16(const Args& a, int i, const char* what) {
  return static_cast<int16_t>(number(a, i, I16_MIN, I16_MAX, what));
}
int32_t num32(const Args& a, int i, const char* what) {
  return static_cast<int32_t>(number(a, i, I32_MIN, I32_MAX, what));
}

// Record length of an open database, 0 for an invalid handle.
int recLenOf(int h) { return btRecLen(h); }

int32_t cur(int h) { return btCurrent(h, nullptr); }

// Builds the record of the fields from argument `first` on: recLen zero
// bytes with each field's bytes copied in. An invalid handle (recLen 0)
// only has the fields checked for their form; the record is then one
// byte, never read by the engine.
std::vector<uint8_t> record(const Args& a, int first, int h) {
  int recLen = recLenOf(h);
  std::vector<uint8_t> rec(static_cast<size_t>(recLen > 0 ? recLen : 1), 0);
  for (int i = first; i < a.count(); i++) {
    const std::string& f = a.at(i);
    size_t eq = f.find('=');
    long off = 0;
    if (eq == std::string::npos || !lexNumber(f.substr(0, eq), I16_MIN, I16_MAX, &off)) {
      malformed("bad record field '" + lexEscape(f) + "' (want OFF=TEXT or OFF=x:HEX)");
    }
    std::string value = f.substr(eq + 1);
    if (value.compare(0, 2, "x:") == 0) {
      std::string bytes;
      if (!lexHex(value.substr(2), &bytes)) malformed("bad hex in record field '" + lexEscape(f) + "'");
      value = bytes;
    }
    if (recLen == 0) continue;
    if (off < 0 || off + static_cast<long>(value.size()) > recLen) {
      malformed("record field '" + lexEscape(f) + "' does not fit the " + std::to_string(recLen) +
                "-byte record");
    }
    std::memcpy(rec.data() + off, value.data(), value.size());
  }
  return rec;
}

// Why btTryCreate refused NAME, as one line for standard error: the files
// of the database that exist already by name, else the engine's reason.
std::string createRefusal(const std::string& name, const std::vector<KeyDef>& keys) {
  const int why = btError();
  std::string text = "can't create " + name + ": ";
  if (why == BT_ERR_EXISTS) {
    std::string there;
    std::vector<std::string> files = {rawDataName(name)};
    for (size_t k = 0; k + 1 < keys.size() && k < MAX_INDEXES; k++) files.push_back(rawIndexName(name, static_cast<int>(k)));
    for (const std::string& f : files) {
      if (filExists(f.c_str())) there += (there.empty() ? "" : " ") + f;
    }
    if (!there.empty()) return text + "it exists already (" + there + "): choose another name or remove it";
  }
  if (why == BT_ERR_ARGUMENT) return text + "a bad key list, record length or name (see dbtool run --help)";
  return text + mvBtReason();
}

// ---- Commands ------------------------------------------------------------------
// Each runs one checked command line and prints its result line.

void doCreate(const Args& a) {
  std::vector<KeyDef> keys;
  for (int i = 3; i < a.count(); i++) {
    const std::string& k = a.at(i);
    size_t colon = k.find(':');
    long off = 0, len = 0;
    if (colon == std::string::npos || !lexNumber(k.substr(0, colon), I16_MIN, I16_MAX, &off) ||
        !lexNumber(k.substr(colon + 1), I16_MIN, I16_MAX, &len)) {
      malformed("bad key '" + lexEscape(k) + "' (want OFF:LEN)");
    }
    keys.push_back(KeyDef{static_cast<int16_t>(off), static_cast<int16_t>(len)});
  }
  int16_t recLen = num16(a, 1, "RECLEN");
  int16_t dups = num16(a, 2, "DUPS");
  keys.push_back(KeyDef{-1, 0});
  const std::string& name = a.at(0);
  if (btTryCreate(name.c_str(), recLen, keys.data(), dups) == 1) {
    result("create 1");
    return;
  }
  // Nothing is printed on standard output: a failed create ends the run.
  plErr("dbtool: line %d: %s\n", lineNo, createRefusal(name, keys).c_str());
  (void)closeAll();  // the run fails either way; a close that failed is named
  plExit(1);
}

// Why the last open refused NAME, as one line for standard error.
std::string openRefusal(const std::string& name) {
  const BtRefusal* r = btOpenRefusal();
  const std::string file = r->file[0] != '\0' ? r->file : name;
  const std::string wayOut = "; dbtool check " + name + " shows its state, dbtool recover " + name +
                             " NEWNAME copies its records into a sound database";
  char buf[200];
  if (mvDamageWords(r) != nullptr) return file + mvDamageWords(r) + wayOut;
  switch (r->why) {
    case BT_REFUSED_TABLE_FULL:
      std::snprintf(buf, sizeof buf, "%d databases are open already: close one first", MAX_DBS);
      return name + ": " + buf;
    case BT_REFUSED_NAME:
      std::snprintf(buf, sizeof buf, "the name is longer than %d characters", MAX_BASE_NAME);
      return name + ": " + buf;
    case BT_REFUSED_MEMORY: return "out of memory while opening " + name;
    case BT_REFUSED_LOCKED:
      return file + " is open in another program: stop it or wait for it to close the database";
    default: break;
  }
  switch (r->fileWhy) {
    case BT_FILE_SYSTEM: return file + ": " + plErrorText(r->err);
    case BT_FILE_OPEN: return file + " is open already in this run: use its handle";
    case BT_FILE_NAME:
      std::snprintf(buf, sizeof buf, "the name is longer than %d characters", MAX_NAME_LEN);
      return file + ": " + buf;
    default:
      std::snprintf(buf, sizeof buf, "%d files are open already: close a database first", MAX_FILES);
      return file + ": " + buf;
  }
}

// "open 0" stays the whole result; why it failed goes to standard error.
void doOpen(const Args& a) {
  int h = btOpen(a.at(0).c_str());
  result("open %d", h);
  if (h == 0) plErr("dbtool: line %d: %s\n", lineNo, openRefusal(a.at(0)).c_str());
}
void doClose(const Args& a) { result("close %d", btClose(handle(a))); }
void doSync(const Args& a) { result("sync %d", btSync(handle(a))); }
void doCount(const Args& a) { result("count %ld", static_cast<long>(btCount(handle(a)))); }

// An operation on a record made of the arguments; shows its result and
// the current record after it.
template <typename Op>
void onRecord(const Args& a, const char* name, Op op) {
  int h = handle(a);
  std::vector<uint8_t> rec = record(a, 1, h);
  int r = op(h, rec.data());
  result("%s %d cur=%ld", name, r, static_cast<long>(cur(h)));
}

void doAdd(const Args& a) { onRecord(a, "add", btAdd); }
void doUpdate(const Args& a) { onRecord(a, "update", btUpdate); }

void doDelete(const Args& a) {
  int h = handle(a);
  int r = btDelete(h);
  result("delete %d cur=%ld", r, static_cast<long>(cur(h)));
}

void navigate(const Args& a, const char* name, int (*op)(int, uint8_t*)) {
  int h = handle(a);
  std::vector<uint8_t> buf(static_cast<size_t>(recLenOf(h) + 1), 0);
  int r = op(h, buf.data());
  result("%s %d cur=%ld status=%d", name, r, static_cast<long>(cur(h)), btStatus());
}

void doFirst(const Args& a) { navigate(a, "first", btFirst); }
void doNext(const Args& a) { navigate(a, "next", btNext); }
void doPrev(const Args& a) { navigate(a, "prev", btPrev); }
void doLast(const Args& a) { navigate(a, "last", btLast); }

void doFind(const Args& a) { onRecord(a, "find", btFind); }
void doSeek(const Args& a) { onRecord(a, "seek", btSeek); }

void doGoto(const Args& a) {
  int h = handle(a);
  int r = btGoto(h, num32(a, 1, "N"));
  result("goto %d cur=%ld", r, static_cast<long>(cur(h)));
}

void doSetInx(const Args& a) {
  int h = handle(a);
  int r = btSetInx(h, num16(a, 1, "K"));
  result("setinx %d cur=%ld", r, static_cast<long>(cur(h)));
}

void doFindInx(const Args& a) {
  int h = handle(a);
  int16_t k = num16(a, 1, "K");
  int32_t n = num32(a, 3, "N");
  uint8_t key[KEY_BUFFER] = {};
  const std::string& text = a.at(2);
  std::memcpy(key, text.data(), text.size() < KEY_BUFFER - 1 ? text.size() : KEY_BUFFER - 1);
  result("findinx %ld", static_cast<long>(btFindInx(h, k, key, n)));
}

void doAddInx(const Args& a) {
  int h = handle(a);
  int16_t off = num16(a, 1, "OFF"), len = num16(a, 2, "LEN"), verbose = num16(a, 3, "VERBOSE");
  result("addinx %d", btAddInx(h, off, len, verbose));
}

void doDelInx(const Args& a) {
  int h = handle(a);
  int r = btDelInx(h, num16(a, 1, "K"));
  result("delinx %d cur=%ld", r, static_cast<long>(cur(h)));
}

void doStatus(const Args&) { result("status %d", btStatus()); }

void doShow(const Args& a) {
  int h = handle(a);
  long off = num16(a, 1, "OFF"), len = num16(a, 2, "LEN");
  int recLen = recLenOf(h);
  if (recLen == 0) malformed("show: no open database has handle " + a.at(0));
  if (off < 0 || len < 0 || off + len > recLen) {
    malformed("show: " + std::to_string(len) + " bytes from offset " + std::to_string(off) +
              " do not fit the " + std::to_string(recLen) + "-byte record");
  }
  std::vector<uint8_t> buf(static_cast<size_t>(recLen), 0);  // zeros when nothing is current
  (void)btCurrent(h, buf.data());  // the handle is open (checked above); no current record leaves the zeros
  result("show \"%s\"", lexEscape(buf.data() + off, static_cast<size_t>(len)).c_str());
}

void doAbort(const Args&) { plExit(3); }

struct Command {
  const char* name;
  int minArgs, maxArgs;
  const char* usage;
  void (*run)(const Args&);
};

const Command COMMANDS[] = {
    {"create", 3, ANY, "create NAME RECLEN DUPS OFF:LEN ...", doCreate},
    {"open", 1, 1, "open NAME", doOpen},
    {"close", 1, 1, "close H", doClose},
    {"sync", 1, 1, "sync H", doSync},
    {"count", 1, 1, "count H", doCount},
    {"add", 1, ANY, "add H REC", doAdd},
    {"update", 1, ANY, "update H REC", doUpdate},
    {"delete", 1, 1, "delete H", doDelete},
    {"first", 1, 1, "first H", doFirst},
    {"next", 1, 1, "next H", doNext},
    {"prev", 1, 1, "prev H", doPrev},
    {"last", 1, 1, "last H", doLast},
    {"find", 1, ANY, "find H REC", doFind},
    {"seek", 1, ANY, "seek H REC", doSeek},
    {"goto", 2, 2, "goto H N", doGoto},
    {"setinx", 2, 2, "setinx H K", doSetInx},
    {"findinx", 4, 4, "findinx H K TEXT N", doFindInx},
    {"addinx", 4, 4, "addinx H OFF LEN VERBOSE", doAddInx},
    {"delinx", 2, 2, "delinx H K", doDelInx},
    {"status", 0, 0, "status", doStatus},
    {"show", 3, 3, "show H OFF LEN", doShow},
    {"abort", 0, 0, "abort", doAbort},
};

void runLine(const std::string& line) {
  if (lexSkipped(line)) return;
  Args a;
  if (const char* why = lexSplit(line, &a.tok)) malformed(why);
  for (const Command& c : COMMANDS) {
    if (a.tok[0] != c.name) continue;
    if (a.count() < c.minArgs || (c.maxArgs != ANY && a.count() > c.maxArgs)) {
      malformed(std::string("wrong number of arguments (") + c.usage + ")");
    }
    c.run(a);
    return;
  }
  malformed("unknown command '" + lexEscape(a.tok[0]) + "'");
}

// The script: a file read through the platform layer (where the fault
// seam and the read-only guard see it), or standard input read through
// stdio, which hands over each line as it is typed.
struct Script {
  int fd = -1;                 // the file, or -1 for standard input
  std::vector<char> buf = std::vector<char>(65536);
  size_t at = 0, end = 0;
  bool failed = false;         // a read failed: its reason is in err
  int err = 0;
};

// The next byte of the script, or -1 at its end (or when a read failed).
int nextByte(Script& in) {
  if (in.fd < 0) {
    int c = std::getc(stdin);
    if (c == EOF && std::ferror(stdin)) {
      in.failed = true;
      in.err = errno;
    }
    return c == EOF ? -1 : c;
  }
  if (in.at == in.end) {
    const int32_t got = plRead(in.fd, in.buf.data(), static_cast<int32_t>(in.buf.size()));
    if (got < 0) {
      in.failed = true;
      in.err = plError();
    }
    in.at = 0;
    in.end = got > 0 ? static_cast<size_t>(got) : 0;
    if (in.end == 0) return -1;
  }
  return static_cast<unsigned char>(in.buf[in.at++]);
}

// Reads one physical line without its '\n'; false at the end of the input.
bool readLine(Script& in, std::string* line) {
  line->clear();
  int c;
  while ((c = nextByte(in)) >= 0 && c != '\n') line->push_back(static_cast<char>(c));
  return c == '\n' || !line->empty();
}

}  // namespace

int cmdRun(int argc, char** argv) {
  const char* file = nullptr;
  for (int a = 1; a < argc; a++) {
    if (cliIsHelp(argv[a])) {
      plOut("%s", USAGE);
      return 0;
    }
    if (std::strcmp(argv[a], "-") == 0 && file == nullptr) {
      file = argv[a];  // standard input, not an option
      continue;
    }
    const int bad = cliName(SHORT_USAGE, "run", argv[a], {&file});
    if (bad != 0) return bad;
  }
  const char* name = file != nullptr && std::strcmp(file, "-") != 0 ? file : nullptr;
  Script in;
  if (name != nullptr) {
    in.fd = plOpenRead(name);
    if (in.fd < 0) {
      plErr("dbtool: %s: %s\n", name, plErrorText(plError()));
      return 2;
    }
  }
  std::string line;
  while (readLine(in, &line)) {
    lineNo++;
    runLine(line);
  }
  if (in.failed) {
    plErr("dbtool: %s: %s\n", name != nullptr ? name : "standard input", plErrorText(in.err));
    (void)closeAll();  // the run fails either way; a close that failed is named
    return 2;
  }
  const bool closed = closeAll();
  if (in.fd >= 0) (void)plClose(in.fd);  // opened for reading only: nothing to lose
  return closed ? 0 : 1;
}
