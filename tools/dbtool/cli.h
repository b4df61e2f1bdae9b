// Argument handling shared by the inspecting commands.
#pragma once

#include <initializer_list>
#include <string>

// --help or -h.
bool cliIsHelp(const char* arg);
// Prints "dbtool: MESSAGE", the usage text and a pointer to --help on
// standard error; returns the usage exit status 2.
int cliUsage(const char* usage, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A decimal number 0..max, nothing else.
bool cliNumber(const char* s, long max, long* value);
// Matches argv[*a] against the option opt given as "OPT VALUE" or
// "OPT=VALUE": 0 when it is another argument, 1 with *value set (and *a
// advanced past a separate value), -1 when the value is missing.
int cliOption(int argc, char** argv, int* a, const char* opt, const char** value);
// An argument that is none of command's options: an unknown option is
// refused, a name fills the first of names still empty, and a name too
// many is refused. 0 to go on, else the usage exit status.
int cliName(const char* usage, const char* command, const char* arg, std::initializer_list<const char**> names);
// Whether the open file fd, or the file name, is a folder (a name that
// does not exist is none).
bool cliIsFolder(int fd);
bool cliIsFolder(const std::string& name);
