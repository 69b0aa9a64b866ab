/*
 * Exits with the status that node::Run returns for the command-line arguments.
 */
#include <string>
#include <vector>

#include "velmor/cmd/velmor/node.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tovek::velmor::node::Run(args);
}
