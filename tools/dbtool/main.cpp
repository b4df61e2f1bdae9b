// dbtool: inspect, verify, dump and script databases. This file only
// dispatches to the commands and holds the overall help text.
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/version.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/progress.h"
#include "tools/dbtool/rawdb.h"

namespace {

const char* HELP =
    "usage: dbtool COMMAND [ARGUMENTS]\n"
    "\n"
    "Looks into, verifies and scripts the databases of the engine (NAME.dt and\n"
    "its indexes NAME.nx0 ...). info, check, dump, keys and audit only read:\n"
    "they never write a file and work on files left marked in use by a crash;\n"
    "recover reads such a database the same way and writes a sound copy.\n"
    "\n"
    "  info NAME [--json]               header fields, key directory, index shape\n"
    "  check NAME [--all] [--json] [--quiet]\n"
    "                                   verify everything; one line per problem\n"
    "  dump NAME [--index K] [--reverse] [--format text|json|hex] [--all] [--quiet]\n"
    "                                   every record in the order of an index\n"
    "  keys NAME [--index K]            the entries of an index in order\n"
    "  run [FILE]                       run a script of database operations\n"
    "  audit OLD NEW [--json] [--all] [--quiet]\n"
    "                                   prove NEW the faithful conversion of OLD\n"
    "  recover NAME NEWNAME [--keys OFF:LEN,...] [--dups 0|1[,0|1...]] [--reclen N] [--quiet]\n"
    "                                   salvage the records of a damaged database\n"
    "  load NAME [FILE] [--quiet]       create NAME from a dump --format json\n"
    "\n"
    "dbtool --version prints the version; -- ends the options of a command.\n"
    "dbtool COMMAND --help describes a command. Exit status: 0 success, 1 the\n"
    "database has problems or an operation failed, 2 bad usage, unreadable\n"
    "input, or standard output that could not be written.\n";

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

const Command COMMANDS[] = {
    {"info", cmdInfo}, {"check", cmdCheck}, {"dump", cmdDump}, {"keys", cmdKeys}, {"run", cmdRun},
    {"audit", cmdAudit},
    {"recover", cmdRecover},
    {"load", cmdLoad},
};

// "--" ends the options: it is dropped, and each later argument that
// begins with '-' is given as "./-..." , the same file in the current
// folder, which no command takes for an option.
std::vector<std::string> operands;
std::vector<char*> args;

void endOptions(int* argc, char*** argv) {
  int at = 1;
  while (at < *argc && std::strcmp((*argv)[at], "--") != 0) at++;
  if (at == *argc) return;
  for (int a = 0; a < *argc; a++) {
    if (a == at) continue;
    const char* arg = (*argv)[a];
    operands.push_back(a > at && arg[0] == '-' ? std::string("./") + arg : std::string(arg));
  }
  for (std::string& o : operands) args.push_back(o.data());
  args.push_back(nullptr);
  *argc -= 1;
  *argv = args.data();
}

// The end of every command: what it printed must have reached standard
// output, or the run failed. A success whose output is lost ends 2, like
// input that cannot be read: what was asked for did not reach the caller.
// Any other status still says what it says (problems found, an abort), and
// the line on standard error adds that the output is lost.
[[noreturn]] void finish(int status) {
  progressHide();  // a command that ended early may have left its line
  const int err = plOutFailed();
  if (err != 0) {
    plErr("dbtool: standard output could not be written%s%s\n", err > 0 ? ": " : "", err > 0 ? plErrorText(err) : "");
    if (status == 0) status = 2;
  }
  plExit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A write beyond the file-size limit fails with its reason instead of
  // ending the program without a word.
  plIgnoreFileSizeSignal();
  if (argc < 2) {
    plErr("%s", HELP);
    return 2;
  }
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0 || std::strcmp(cmd, "help") == 0) {
    plOut("%s", HELP);
    finish(0);
  }
  if (std::strcmp(cmd, "--version") == 0 || std::strcmp(cmd, "-V") == 0) {
    plOut("dbtool %s\n", DBMOVE_VERSION);
    finish(0);
  }
  int cmdArgc = argc - 1;
  char** cmdArgv = argv + 1;
  endOptions(&cmdArgc, &cmdArgv);
  for (const Command& c : COMMANDS) {
    if (std::strcmp(cmd, c.name) != 0) continue;
    int status = c.run(cmdArgc, cmdArgv);
    // A verdict on files that a program was writing meanwhile proves nothing.
    if (status == 0 && rawHeldSeen() && (std::strcmp(cmd, "check") == 0 || std::strcmp(cmd, "audit") == 0)) {
      plErr("dbtool: %s: not proven, since a program had the database open: run it again once that program "
            "has closed it\n", cmd);
      status = 1;
    }
    finish(status);
  }
  plErr("dbtool: unknown command '%s' (dbtool --help lists the commands)\n", cmd);
  return 2;
}
