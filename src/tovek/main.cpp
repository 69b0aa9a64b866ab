// The tovek desktop app: one window that shows what the tovekd service reports and sends the
// user's commands to it. Takes no arguments and keeps nothing on disk.
#include <cstdio>

#include "tovek/ui.h"

int main() {
  if (tovek::Error err = tovek::ui::Run()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
