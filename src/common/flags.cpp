/*
 * Turns command-line arguments into values written through caller-supplied pointers. Each
 * registration stores the default at once and puts a setter closure in a map sorted by name. Parse
 * looks up each flag there and runs its setter, so registration comes before Parse and the
 * pointed-to variables must outlive it. Parse errors go through failf, which prints the message
 * and the usage before returning. Whatever follows the flags stays in args_ for Args and Arg.
 */
#include "common/flags.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace tovek {

// One static object serves all calls, because Is and == compare identity rather than text.
const Error& ErrHelp() {
  static const Error e = Error::Sentinel("flag: help requested");
  return e;
}

namespace {

// Its text ends up in failf's message, but failf builds a fresh error, so a caller of Parse cannot
// find this sentinel with Is.
const Error& errParse() {
  static const Error e = Error::Sentinel("parse error");
  return e;
}

void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0) {
      // A signal can interrupt write before anything is sent, so that case retries; other errors
      // drop the rest of the text.
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(size_t(n));
  }
}

// Accepts just the spellings listed: "yes" or "tRUE" gives errParse.
Result<bool> parseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return errParse();
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(writeStderr) {
  Usage = [this] {
    Print(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
    PrintDefaults();
  };
}

// Registering a name twice replaces the earlier flag; the earlier variable keeps its default and
// Parse no longer writes to it.
void FlagSet::add(Flag f) { flags_.insert_or_assign(f.name, std::move(f)); }

void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), def, Kind::String, [p](std::string_view v) {
         *p = std::string(v);
         return Error();
       }});
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), FormatDuration(def), Kind::Duration, [p](std::string_view v) {
         auto d = ParseDuration(v);
         if (!d) return errParse();
         *p = *d;
         return Error();
       }});
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), def ? "true" : "false", Kind::Bool, [p](std::string_view v) {
         auto b = parseBool(v);
         // !b asks whether parsing failed, not whether the value is false; *b is the parsed value.
         if (!b) return b.error();
         *p = *b;
         return Error();
       }});
}

void FlagSet::Int(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), std::to_string(def), Kind::Int, [p](std::string_view v) {
         int64_t x = 0;
         int base = 10;
         bool neg = false;
         if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
           neg = v[0] == '-';
           v.remove_prefix(1);
         }
         // "-0x10" has lost its sign by now and loses "0x" here, so "10" is read in base 16 and
         // negated to -16. A bare "0x" is too short, stays decimal and fails at the x.
         if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
           base = 16;
           v.remove_prefix(2);
         }
         auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), x, base);
         // from_chars stops at the first character it cannot use, so ptr must reach the end: "12a"
         // is refused, as is a number too big for int64_t.
         if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return errParse();
         *p = neg ? -x : x;
         return Error();
       }});
}

Error FlagSet::failf(std::string msg) {
  Print(msg + "\n");
  if (Usage) Usage();
  return Error::New(std::move(msg));
}

// With an Int flag n and a Bool flag v, {"-n", "5", "-v", "x"} moves i to 2, then 3, and stops at
// "x"; erasing the first 3 entries leaves {"x"}. Flags set before a failure keep their new values.
Error FlagSet::Parse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  size_t i = 0;
  while (i < args_.size()) {
    const std::string& s = args_[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return failf("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The first '=' splits, so "-a=b=c" has the value "b=c". "-a=" has an empty value but still
    // sets hasValue, which keeps the next argument from being taken.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(i));
      if (name == "help" || name == "h") {
        if (Usage) Usage();
        return ErrHelp();
      }
      return failf("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first positional argument.
    if (f.kind == Kind::Bool) {
      if (Error e = f.set(hasValue ? value : "true")) {
        args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(i));
        if (hasValue) return failf("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.Message());
        return failf("invalid boolean flag " + name + ": " + e.Message());
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" works for negative numbers.
    if (!hasValue && i < args_.size()) {
      value = args_[i++];
      hasValue = true;
    }
    if (!hasValue) {
      args_.clear();
      return failf("flag needs an argument: -" + name);
    }
    if (Error e = f.set(value)) {
      args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(i));
      return failf("invalid value " + Quote(value) + " for flag -" + name + ": " + e.Message());
    }
  }
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(i));
  return Error();
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help names the value; otherwise the type does.
    std::string usage = f.usage;
    std::string valueName;
    // In "a `file` to read" the quotes sit at 2 and 7, so substr(3, 4) gives "file" and the help
    // becomes "a file to read". A single back quote is left in place.
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        valueName = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + valueName + usage.substr(b + 1);
      }
    }
    if (valueName.empty()) {
      switch (f.kind) {
        case Kind::String: valueName = "string"; break;
        case Kind::Duration: valueName = "duration"; break;
        case Kind::Int: valueName = "int"; break;
        case Kind::Bool: break;
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // One-letter boolean flags keep their help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // A default equal to the type's zero value is not worth listing; the comparison is on the
    // stored text, so it depends on how the registering method formatted it.
    bool zero = false;
    switch (f.kind) {
      case Kind::String: zero = f.defValue.empty(); break;
      case Kind::Duration: zero = f.defValue == "0s"; break;
      case Kind::Int: zero = f.defValue == "0"; break;
      case Kind::Bool: zero = f.defValue == "false"; break;
    }
    if (!zero) {
      line += f.kind == Kind::String ? " (default " + Quote(f.defValue) + ")" : " (default " + f.defValue + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tovek
