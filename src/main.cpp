/*
 * Passes the arguments to start and exits with its result.
 */
#include "runtime/start.h"

int main(int argc, char** argv) { return start(argc, argv); }
