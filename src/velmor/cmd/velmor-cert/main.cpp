/*
 * Hands the command-line arguments to the certificate tool's Run, with results going to descriptor
 * 1, errors to descriptor 2, and the signing time left to the system clock.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "velmor/cmd/velmor-cert/cert_tool.h"

namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tovek::velmor::certtool::Io io{
      .out = [](std::string_view s) { writeAll(1, s); },
      .err = [](std::string_view s) { writeAll(2, s); },
      .now = {},
  };
  return tovek::velmor::certtool::Run(args, io);
}
