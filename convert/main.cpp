/*
 * Runs the conversion, then ends the process through plExit with mvMain's status.
 */
#include "convert/convert.h"
#include "platform/platform.h"

int main(int argc, char** argv) { plExit(mvMain(argc, argv)); }
