/*
 * Pins how FlagSet reads arguments and what it prints, down to the exact usage text. Most tests go
 * through Fixture, which registers two flags and collects all output in a string, so a test can
 * compare parsed values, leftover arguments and printed text after one Parse. The last test uses a
 * bare FlagSet to cover the other flag kinds and the default usage heading.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

namespace tovek {
namespace {

using namespace std::chrono_literals;

// The service's two flags, with the output captured.
struct Fixture {
  FlagSet fs{"tovekd"};
  std::string state;
  Duration idle{};
  std::string out;

  // The flag set keeps pointers to state and idle, and both callbacks capture this, so a Fixture
  // has to stay where it was built; a copy would still write into the first one.
  Fixture() {
    fs.SetOutput([this](std::string_view s) { out += s; });
    fs.String(&state, "state", "/var/lib/tovek", "directory for keys, tokens and logs");
    fs.DurationVar(&idle, "idle-exit", 30s, "exit after this long without the app attached, 0 keeps running");
    fs.Usage = [this] {
      fs.Print("usage: tovekd [flags] [install|stop|uninstall]\n");
      fs.PrintDefaults();
    };
  }
  Error Parse(std::vector<std::string> args) { return fs.Parse(args); }
};

// Flags are listed by name, so -idle-exit comes before -state although it is registered later. A
// string default is quoted and a duration is not.
constexpr const char* kUsage =
    "usage: tovekd [flags] [install|stop|uninstall]\n"
    "  -idle-exit duration\n"
    "    \texit after this long without the app attached, 0 keeps running (default 30s)\n"
    "  -state string\n"
    "    \tdirectory for keys, tokens and logs (default \"/var/lib/tovek\")\n";

// Parsing ends at the first argument that is not a flag, so in the "install" case -idle-exit=1s
// stays among the rest and idle keeps its 30s. A "--" is consumed, a lone "-" is kept as an
// argument. Only the first "=" splits, so -state=a=b gives "a=b", and -state= sets an empty
// string.
TEST(Flags, AcceptsEveryWrittenForm) {
  struct Case {
    std::vector<std::string> args;
    std::string state;
    Duration idle;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "/var/lib/tovek", 30s, {}},
      {{"-state", "/a", "-idle-exit", "1m30s"}, "/a", 90s, {}},
      {{"--state=/b", "--idle-exit=0"}, "/b", 0s, {}},
      {{"-state=", "-idle-exit", "250ms"}, "", 250ms, {}},
      {{"-state", "-idle-exit"}, "-idle-exit", 30s, {}},  // the next argument is the value, whatever it looks like
      {{"-state=/c", "install", "-idle-exit=1s"}, "/c", 30s, {"install", "-idle-exit=1s"}},
      {{"--", "-state=/d"}, "/var/lib/tovek", 30s, {"-state=/d"}},
      {{"-", "x"}, "/var/lib/tovek", 30s, {"-", "x"}},
      {{"-state=a=b"}, "a=b", 30s, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    // A fresh Fixture for each case keeps one case's values and output out of the next.
    Fixture f;
    ASSERT_FALSE(f.Parse(cases[i].args));
    EXPECT_EQ(f.state, cases[i].state);
    EXPECT_EQ(f.idle, cases[i].idle);
    EXPECT_EQ(f.fs.Args(), cases[i].rest);
    EXPECT_EQ(f.out, "");
  }
}

TEST(Flags, HelpPrintsTheUsageAndAsksForExitZero) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(h);
    Fixture f;
    // Help ends parsing at once, so the -state after it is not applied and the default remains.
    Error e = f.Parse({h, "-state", "/x"});
    EXPECT_TRUE(e.Is(ErrHelp()));
    EXPECT_EQ(f.out, kUsage);
    EXPECT_EQ(f.state, "/var/lib/tovek");
  }
}

// An unknown flag is reported with one dash and without its value, so --nope=1 reads "-nope",
// whereas a syntax error repeats the whole argument. "-idle-exit=5" fails because a duration other
// than zero needs a unit.
TEST(Flags, MalformedFlagsPrintTheErrorThenTheUsage) {
  struct Case { std::vector<std::string> args; const char* msg; };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---state"}, "bad flag syntax: ---state"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-state"}, "flag needs an argument: -state"},
      {{"-idle-exit", "soon"}, "invalid value \"soon\" for flag -idle-exit: parse error"},
      {{"-idle-exit=5"}, "invalid value \"5\" for flag -idle-exit: parse error"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    Fixture f;
    Error e = f.Parse(cases[i].args);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e.Is(ErrHelp()));
    EXPECT_EQ(e.Message(), cases[i].msg);
    EXPECT_EQ(f.out, std::string(cases[i].msg) + "\n" + kUsage);
  }
}

// A backquoted word in the description replaces the type name, so -f shows "path". False and empty
// defaults are not mentioned. A one-letter boolean has no type word and keeps its description on
// the same line, and a line break in a description continues at the same indent.
TEST(Flags, ListsOtherKindsTheUsualWay) {
  FlagSet fs("x");
  bool v = false, on = true;
  int64_t n = 0;
  std::string file;
  fs.Bool(&v, "v", false, "verbose");
  fs.Bool(&on, "color", true, "colour the output");
  fs.Int(&n, "n", 3, "count\nof things");
  fs.String(&file, "f", "", "a `path` to read");
  EXPECT_EQ(fs.DefaultsText(),
            "  -color\n    \tcolour the output (default true)\n"
            "  -f path\n    \ta path to read\n"
            "  -n int\n    \tcount\n    \tof things (default 3)\n"
            "  -v\tverbose\n");

  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  // A boolean takes a value only after "=", so "-v" alone means true and does not swallow the next
  // argument. The 0x prefix makes 10 hexadecimal, hence 16.
  std::vector<std::string> args = {"-v", "-color=false", "-n", "0x10", "rest"};
  ASSERT_FALSE(fs.Parse(args));
  EXPECT_TRUE(v);
  EXPECT_FALSE(on);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(fs.Arg(0), "rest");
  // An index past the remaining arguments gives an empty string instead of failing.
  EXPECT_EQ(fs.Arg(1), "");

  args = {"-v=maybe"};
  Error e = fs.Parse(args);
  EXPECT_EQ(e.Message(), "invalid boolean value \"maybe\" for -v: parse error");
  // Matching at position 0 also shows that the successful parse before this printed nothing. With
  // no Usage set, the heading is the built-in "Usage of x:".
  EXPECT_EQ(out.rfind("invalid boolean value \"maybe\" for -v: parse error\nUsage of x:\n", 0), 0u);
}

}  // namespace
}  // namespace tovek
