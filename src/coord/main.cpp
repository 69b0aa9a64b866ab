/*
 * Passes the arguments on and returns the exit status of `Main`.
 */
#include "coord/entry.h"

int main(int argc, char** argv) { return tovek::coord::Main(argc, argv); }
