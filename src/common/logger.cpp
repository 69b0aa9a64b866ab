/*
 * Builds each log record as one line of text and hands it to the sinks. Log checks the level,
 * formats time, level, message and attributes, then takes the core's lock just for the sink calls.
 * Loggers derived through With share that core and differ in their pre-formatted attribute text.
 */
#include "common/logger.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tovek {

// The constructor sets sinks and min and nothing here changes them later, which is why Enabled can
// read min without the lock.
struct Logger::core {
  std::mutex mu;  // one line at a time, across all sinks
  std::vector<LogSink> sinks;
  LogLevel min = LogLevel::Info;
};

namespace {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not force quoting, so C:\dir is printed as it stands.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F)) return true;
      continue;
    }
    // Non-ASCII: quote invalid UTF-8, C1 controls and the Unicode spaces Go treats as space.
    uint32_t cp = 0;
    size_t n = 0;
    if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
    else return true;
    // Checked before the continuation bytes are read, so a sequence cut off at the end never reads
    // past the text.
    if (i + n > s.size()) return true;
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return true;
      // Each continuation byte adds 6 bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which passes,
      // while C2 85 gives 0x85, a control below 0xA0, and is quoted.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < 0xA0 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
        cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF || cp == 0xAD ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return true;
    i += n - 1;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    out += Quote(v);
  } else {
    out.append(v);
  }
}

}  // namespace

std::string Attr::Value() const {
  struct text {
    std::string operator()(std::string_view v) const { return std::string(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(Duration v) const { return FormatDuration(v); }
    // The pointer comes from a reference in Attr's constructor, so it is not null; the error it
    // points to may be nil.
    std::string operator()(const Error* e) const { return *e ? e->Message() : "<nil>"; }
    std::string operator()(const Error& e) const { return e ? e.Message() : "<nil>"; }
  };
  return std::visit(text{}, v_);
}

// The sink neither owns nor closes fd, so the descriptor must stay open while a logger uses it. A
// failed write drops the rest of the line silently.
LogSink FdSink(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(size_t(n));
    }
  };
}

void AppendLogAttr(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  appendValue(out, key);
  out.push_back('=');
  appendValue(out, value);
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  // us counts milliseconds here, hence the division by 1000 for seconds.
  auto us = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(us / 1000);
  int ms = int(us % 1000);
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // corrected to -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first, then the offset made positive: -12600 prints as -03:30.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

Logger::Logger(std::vector<LogSink> sinks, LogLevel min) : core_(std::make_shared<core>()) {
  core_->sinks = std::move(sinks);
  core_->min = min;
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  std::string f = fixed_ ? *fixed_ : std::string();
  // Values become text now, so the strings that attrs view need not outlive this call.
  for (const auto& a : attrs) AppendLogAttr(f, a.key, a.Value());
  l.fixed_ = std::make_shared<const std::string>(std::move(f));
  return l;
}

bool Logger::Enabled(LogLevel l) const { return core_ && int(l) >= int(core_->min); }

void Logger::Log(LogLevel l, std::string_view msg, std::span<const Attr> attrs) const {
  // Also covers a default-constructed logger, whose core_ is null and is dereferenced below.
  if (!Enabled(l)) return;
  std::string line = "time=" + FormatLogTime(std::chrono::system_clock::now());
  line += " level=";
  switch (l) {
    case LogLevel::Debug: line += "DEBUG"; break;
    case LogLevel::Info: line += "INFO"; break;
    case LogLevel::Warn: line += "WARN"; break;
    case LogLevel::Error: line += "ERROR"; break;
  }
  line += " msg=";
  appendValue(line, msg);
  if (fixed_) line += *fixed_;
  for (const auto& a : attrs) AppendLogAttr(line, a.key, a.Value());
  line.push_back('\n');
  // The mutex is not recursive, so a sink must not log through a logger that shares this core.
  std::lock_guard lk(core_->mu);
  for (const auto& sink : core_->sinks) sink(line);
}

}  // namespace tovek
