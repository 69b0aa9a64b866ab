// The structured logger of both programs.
//
// One record is one line: `time=<RFC 3339, milliseconds, local zone> level=INFO msg=<text>`
// followed by the record's attributes as key=value. Keys and values that are empty or contain
// spaces, '=', quotes or non-printable characters are written in double quotes with escapes.
// Each line goes to every sink in order, each as one write, under one lock shared by the logger
// and all loggers derived from it with `With`. Records below the minimum level are discarded
// before they are formatted. A default-constructed Logger discards everything. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace tovek {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute. The value is kept as given and turned into text only when a line is
// written, so a record below the minimum level costs no formatting (no number printing, no error
// message, no allocation). Text values are viewed, not copied, except a std::string handed over
// as an rvalue, which is kept: an Attr must not outlive a string it views (fine for the argument
// list of one call, and for a vector of attributes built from values that outlive it).
class Attr {
 public:
  Attr(std::string_view k, std::string_view v) : key(k), v_(v) {}
  Attr(std::string_view k, const char* v) : key(k), v_(std::string_view(v ? v : "")) {}
  Attr(std::string_view k, const std::string& v) : key(k), v_(std::string_view(v)) {}
  Attr(std::string_view k, std::string&& v) : key(k), v_(std::move(v)) {}
  Attr(std::string_view k, bool v) : key(k), v_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string_view k, T v) : key(k) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Attr(std::string_view k, double v) : key(k), v_(v) {}
  Attr(std::string_view k, Duration v) : key(k), v_(v) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> v)
      : Attr(k, std::chrono::duration_cast<Duration>(v)) {}
  // An error prints its message; a nil error prints "<nil>".
  Attr(std::string_view k, const Error& e) : key(k), v_(&e) {}
  Attr(std::string_view k, Error&& e) : key(k), v_(std::move(e)) {}

  // The value as text, before any quoting.
  std::string Value() const;

  std::string_view key;

 private:
  std::variant<std::string_view, std::string, bool, int64_t, uint64_t, double, Duration, const Error*, Error> v_;
};

// Receives one whole formatted line, newline included.
using LogSink = std::function<void(std::string_view line)>;

// A sink that writes each line to `fd` with one write(2) call (retrying short writes).
LogSink FdSink(int fd);

class Logger {
 public:
  Logger() = default;  // discards everything
  Logger(std::vector<LogSink> sinks, LogLevel min);

  // A logger that adds `attrs` after the fixed ones of this logger to every record.
  Logger With(std::initializer_list<Attr> attrs) const;

  bool Enabled(LogLevel l) const;
  void Log(LogLevel l, std::string_view msg, std::span<const Attr> attrs) const;
  void Log(LogLevel l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(l, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Error, msg, attrs); }

  struct core;

 private:
  std::shared_ptr<core> core_;       // shared with every derived logger
  std::shared_ptr<const std::string> fixed_;  // pre-formatted " k=v" of With attributes
};

// Appends ` key=value` to `out`, quoting as the line format requires.
void AppendLogAttr(std::string& out, std::string_view key, std::string_view value);
// The time as the log line prints it: 2026-12-16T06:16:24.123+01:00 (Z for UTC).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace tovek
