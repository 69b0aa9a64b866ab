// Every log line of a logger, kept for tests that look for a message. Thread-safe: engines log
// from their own tasks while the test reads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace tovek::testlog {

class LogCapture {
 public:
  // A debug-level logger writing here; the capture must outlive it.
  Logger logger() {
    return Logger({[this](std::string_view line) {
                    std::lock_guard lk(mu);
                    lines.emplace_back(line);
                  }},
                  LogLevel::Debug);
  }
  // How many lines contain `needle`.
  size_t Count(std::string_view needle) const {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The lines that contain `needle`, in order.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

}  // namespace tovek::testlog
