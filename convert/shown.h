// How dbmove's own lines on standard error show a name: as dbtool shows
// bytes, so that a name of Latin-1 or control bytes reaches the terminal
// as text. Printable ASCII stands for itself except '"', '\' and '{',
// which are written \" \\ \{ ; every other byte is \xHH (lowercase hex);
// a run of four or more equal escaped bytes is written once followed by
// {N}. The prescribed lines print names as they were given.
#pragma once

// The name as shown in a sentence. The result lives until the eighth call
// after this one.
const char* mvShown(const char* name);
// The name as a word of a shell command that the user may paste: as it is
// when it holds only letters, digits and ._-/+,:@%, else quoted
// ($'caf\xe9.dt' for a byte that is no printable ASCII, 'a b' otherwise).
// Lives as long as mvShown's results.
const char* mvShellWord(const char* name);
