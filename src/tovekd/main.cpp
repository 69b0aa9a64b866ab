/*
 * Passes the process arguments on to Main and returns its result as exit status.
 */
#include "tovekd/entry.h"

int main(int argc, char** argv) { return tovek::tovekd::Main(argc, argv); }
