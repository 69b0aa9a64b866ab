// Command-line flags in the usual Unix-service style: `-name value`, `-name=value`, `--name`
// forms; parsing stops at the first positional argument or after "--". `-h` and `-help`, when
// not defined as flags, print the usage and return ErrHelp. Errors print their message and the
// usage to the output before they are returned. The defaults listing prints one entry per flag
// in name order: "  -name type" and the indented help with its default.
//
// Owned by the program entry; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace tovek {

// Returned by Parse for -h / -help: "flag: help requested". Programs exit 0 on it (2 on others).
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Each registers a flag writing into *p (which gets the default now). A back-quoted word in
  // the help text names the value in the listing ("a `file` to read" -> "-f file").
  void String(std::string* p, std::string name, std::string def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def, std::string usage);
  void Bool(bool* p, std::string name, bool def, std::string usage);
  void Int(int64_t* p, std::string name, int64_t def, std::string usage);

  // Where usage and errors go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  void Print(std::string_view text) const { out_(text); }
  // Prints the usage; by default "Usage of <name>:\n" and the defaults listing.
  std::function<void()> Usage;

  // Parses the arguments after the program name. Nil, ErrHelp(), or the printed parse error.
  Error Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // The i-th remaining argument, "" when absent.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  std::string DefaultsText() const;
  void PrintDefaults() const { out_(DefaultsText()); }

 private:
  enum class Kind { String, Duration, Bool, Int };
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // as text
    Kind kind;
    std::function<Error(std::string_view)> set;
  };

  void add(Flag f);
  Error failf(std::string msg);

  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name for the listing
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
};

}  // namespace tovek
