/*
 * Exercises the settings store through its public calls: text or files go in through a load or
 * reload, and the results are read back by dotted path, with defaults chosen so that a fallback is
 * visible. The conversion tests are tables over one shared document, while the reload tests watch
 * callbacks, change tracking and the tree kept after a failure. File tests write into a temporary
 * directory and read log lines from a capturing logger. The last test goes through a real SIGHUP,
 * so it changes and then checks process-wide signal state.
 */
#include "velmor/config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tovek::velmor::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary directory removed with everything in it.
struct tempDir {
  fs::path path;
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmor-config-XXXXXX").string();
    // mkdtemp overwrites the X characters in the buffer it is given, so the template has to be a
    // writable string that outlives the call.
    path = mkdtemp(tmpl.data());
  }
  ~tempDir() { fs::remove_all(path); }
  // Writing the same name again truncates the old file, which is how the reload tests change a
  // configuration in place. The stream is a temporary, closed at the end of its statement, so the
  // text is in the file before the path is returned.
  fs::path write(const std::string& rel, const std::string& text) const {
    fs::path p = path / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
};

// Collects log lines for later inspection. The logger's callback holds a pointer to this object,
// so declare the capture before the store that logs to it; it is then destroyed after that store.
// The mutex lets lines arrive from another thread while the test reads a copy.
struct capture {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    return Logger({[this](std::string_view l) {
                    std::lock_guard lk(mu);
                    lines.emplace_back(l);
                  }},
                  LogLevel::Debug);
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Each key holds one conversion edge, and the expected results stand in the table of the test
// below. The value of big has twenty digits, more than a signed 64-bit integer can hold.
const char* kDoc = R"(
text: hello
quoted: "8"
int: 8
plus: +8
float: 8.0
half: 1.5
hex: 0x10
big: 99999999999999999999
neg: -3
yes_text: Yes
one: 1
maybe: maybe
bool: true
bool_caps: FALSE
off: off
nothing: ~
dur: 2m
dur_zero: 0
dur_five: 5
dur_bad: 5 minutes
list: [a, 1, true, 2.50]
nested_list: [[a, b], {k: v}]
map:
  b: x
  a: 1
  deep:
    leaf: 42
other_keys:
  1: one
  two: 2
)";

TEST(C, GettersConvertAsDocumented) {
  C c{Logger()};
  ASSERT_FALSE(c.LoadString(kDoc));
  struct Case {
    const char* path;
    std::string str;    // GetString with default "D"
    int64_t i;          // GetInt with default -7
    bool b;             // GetBool with default false
  };
  // "D", -7 and false are the defaults passed in, so seeing one means the getter fell back. For
  // example +8 is an integer and prints as 8, while 8.0 keeps its spelling and is refused by
  // GetInt, giving -7. Quoted "8" is text, yet GetInt still reads it as 8.
  const Case kCases[] = {
      {"text", "hello", -7, false},
      {"quoted", "8", 8, false},
      {"int", "8", 8, false},
      {"plus", "8", 8, false},
      {"float", "8.0", -7, false},
      {"half", "1.5", -7, false},
      {"hex", "0x10", -7, false},
      {"big", "99999999999999999999", -7, false},
      {"neg", "-3", -3, false},
      {"yes_text", "Yes", -7, true},
      {"one", "1", 1, true},
      {"maybe", "maybe", -7, false},
      {"bool", "true", -7, true},
      {"bool_caps", "false", -7, false},
      {"off", "off", -7, false},
      {"nothing", "D", -7, false},
      {"missing", "D", -7, false},
      {"list", "[a 1 true 2.50]", -7, false},
      {"nested_list", "[[a b] map[k:v]]", -7, false},
      {"map", "map[a:1 b:x deep:map[leaf:42]]", -7, false},
      {"map.a", "1", 1, true},
      {"map.deep.leaf", "42", 42, false},
      {"map.a.b", "D", -7, false},       // steps through a scalar
      {"list.0", "D", -7, false},        // never steps into a list
      {"nested_list.1.k", "D", -7, false},
      {"other_keys", "map[1:one two:2]", -7, false},
      {"other_keys.two", "D", -7, false},  // keys not all text: not traversable
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& k = kCases[i];
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << k.path);
    EXPECT_EQ(c.GetString(k.path, "D"), k.str);
    EXPECT_EQ(c.GetInt(k.path, -7), k.i);
    EXPECT_EQ(c.GetBool(k.path, false), k.b);
    // No value in the document is the text "D", so it can mark absence. An explicit null counts as
    // absent too: the row for nothing expects IsSet false and an empty Get.
    EXPECT_EQ(c.IsSet(k.path), k.str != "D");
    EXPECT_EQ(c.Get(k.path).has_value(), k.str != "D");
  }
  // The table passes false as the default, so it cannot tell a parsed false from a fallback.
  // Repeating with true separates them: maybe falls back to true, but bool_caps stays false
  // because it was really parsed.
  EXPECT_TRUE(c.GetBool("maybe", true)) << "unknown words give the default";
  EXPECT_TRUE(c.GetBool("missing", true));
  EXPECT_FALSE(c.GetBool("bool_caps", true));

  EXPECT_EQ(c.GetUint32("int", 5), 8u);
  // A negative or oversized number yields the default instead of wrapping: -3 gives 5, not
  // 4294967293.
  EXPECT_EQ(c.GetUint32("neg", 5), 5u);
  EXPECT_EQ(c.GetUint32("big", 5), 5u);
  EXPECT_EQ(c.GetInt("missing", 12), 12);

  struct DurCase {
    const char* path;
    Duration want;
  };
  // A bare 0 needs no unit, but any other bare number is refused, so 5 and 8 both give the 9s
  // default. The space in "5 minutes" is refused as well.
  const DurCase kDur[] = {{"dur", 2min}, {"dur_zero", 0s}, {"dur_five", 9s}, {"dur_bad", 9s},
                          {"missing", 9s}, {"int", 9s}, {"list", 9s}};
  for (const auto& d : kDur) {
    SCOPED_TRACE(d.path);
    EXPECT_EQ(c.GetDuration(d.path, 9s), d.want);
  }

  EXPECT_EQ(c.GetStringSlice("list", {"d"}), (std::vector<std::string>{"a", "1", "true", "2.50"}));
  EXPECT_EQ(c.GetStringSlice("text", {"d"}), std::vector<std::string>{"d"}) << "a single value is not a list";
  EXPECT_EQ(c.GetStringSlice("missing", {"d"}), std::vector<std::string>{"d"});

  Map def{{"z", Value::Int(int64_t{1})}};
  Map m = c.GetMap("map", def);
  // Three entries, a, b and deep, show that the default map is not merged into a found one.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("b").String(), "x");
  // The key z exists only in the default, so finding it proves the fallback, both for a list and
  // for a map that has a key which is not text.
  EXPECT_EQ(c.GetMap("list", def).count("z"), 1u);
  EXPECT_EQ(c.GetMap("other_keys", def).count("z"), 1u);
}

TEST(C, AsBoolIsStrict) {
  struct Case {
    Value v;
    std::optional<bool> want;
  };
  // Only real booleans and the lower-case words y, yes, n and no convert here. GetBool is looser:
  // the earlier table has it accept Yes and the number 1, which both give no value in this one.
  const Case kCases[] = {
      {Value::Bool(true), true},        {Value::Bool(false), false},      {Value::String("y"), true},
      {Value::String("yes"), true},     {Value::String("n"), false},      {Value::String("no"), false},
      {Value::String("Yes"), std::nullopt}, {Value::String("true"), std::nullopt}, {Value::Int(int64_t{1}), std::nullopt},
      {Value(), std::nullopt},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    EXPECT_EQ(AsBool(kCases[i].v), kCases[i].want);
  }
}

TEST(C, LoadStringRefusesEmptyAndBrokenDocuments) {
  C c{Logger()};
  ASSERT_FALSE(c.LoadString("a: 1\n"));
  struct Case {
    const char* doc;
    const char* err;  // a prefix of the error
  };
  const Case kCases[] = {
      {"", "Empty configuration"},
      {"a: [1, 2\n", "yaml: line "},
      {"a: 1\na: 2\n", "yaml: line 2: mapping key \"a\" already defined"},
      {"- 1\n- 2\n", "yaml: line 1: cannot unmarshal"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    Error err = c.LoadString(kCases[i].doc);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(kCases[i].err, 0), 0u) << err.Message();
    EXPECT_EQ(c.GetInt("a", 0), 1) << "the old settings stay";
  }
  // A document with only a comment is not treated as empty: it loads as a tree without keys and
  // replaces the old one, so a disappears.
  ASSERT_FALSE(c.LoadString("# only a comment\n"));
  EXPECT_FALSE(c.IsSet("a"));
}

TEST(C, ReloadRunsCallbacksInOrderAndTracksChanges) {
  C c{Logger()};
  ASSERT_FALSE(c.LoadString("a: 1\nb: {x: 1, y: [1, 2]}\nc: same\n"));
  EXPECT_TRUE(c.InitialLoad());
  EXPECT_FALSE(c.HasChanged("a"));
  std::vector<std::string> calls;
  c.RegisterReloadCallback([&](C& cc) { calls.push_back("first a=" + cc.GetString("a", "")); });
  // This callback asks about b.x, which stays 1 across the reload, so "second" is expected. It
  // shows that change tracking is already up to date while callbacks run.
  c.RegisterReloadCallback([&](C& cc) { calls.push_back(cc.HasChanged("b.x") ? "second b.x changed" : "second"); });

  ASSERT_FALSE(c.ReloadConfigString("a: 2\nb: {x: 1, y: [1, 2, 3]}\nc: same\nd: new\n"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first a=2", "second"}));
  EXPECT_FALSE(c.InitialLoad());
  struct Case {
    const char* path;
    bool changed;
  };
  // A parent counts as changed when anything below it does: y grows from two items to three, so b
  // is changed while b.x is not. A path missing from both trees, like zz, is unchanged, and the
  // empty path stands for the whole tree.
  const Case kChanged[] = {{"a", true},  {"b", true},  {"b.x", false}, {"b.y", true},
                           {"c", false}, {"d", true},  {"zz", false},  {"", true}};
  for (const auto& k : kChanged) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(c.HasChanged(k.path), k.changed);
  }

  // Text "1" and the number 1 differ.
  ASSERT_FALSE(c.ReloadConfigString("a: \"2\"\nb: {x: 1, y: [1, 2, 3]}\nc: same\nd: new\n"));
  EXPECT_TRUE(c.HasChanged("a"));
  EXPECT_FALSE(c.HasChanged("b"));

  // A reload that fails keeps the tree, calls nothing, and reports nothing changed.
  calls.clear();
  for (const char* bad : {"a: [\n", ""}) {
    SCOPED_TRACE(bad);
    Error err = c.ReloadConfigString(bad);
    ASSERT_TRUE(err);
    if (*bad == '\0') {
      EXPECT_EQ(err.Message(), "Empty configuration");
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(c.GetString("a", ""), "2");
    // Only the paths of the table are reused here; after a failed reload the expected answer is
    // false for each one, including those that had changed before.
    for (const auto& k : kChanged) EXPECT_FALSE(c.HasChanged(k.path)) << k.path;
  }
}

TEST(C, CallbackCannotStartAnotherReload) {
  C c{Logger()};
  ASSERT_FALSE(c.LoadString("a: 1\n"));
  Error inner;
  // The nested call has to return an error rather than wait for the reload that is running it,
  // which would never finish. The outer reload still succeeds, and a ends as 2, not 3.
  c.RegisterReloadCallback([&](C& cc) { inner = cc.ReloadConfigString("a: 3\n"); });
  ASSERT_FALSE(c.ReloadConfigString("a: 2\n"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(c.GetInt("a", 0), 2);
}

TEST(C, LoadMergesADirectoryTree) {
  tempDir d;
  d.write("b.yaml", "list: [b1, b2]\nmap: {x: 1, keep: yes}\nscalar: b\nonly_b: 1\n");
  d.write("a.yml", "list: [a1]\nmap: {x: 0, y: 0}\nscalar: a\n");
  d.write("sub/c.yaml", "list: [c1]\nmap: {z: 9}\nscalar: c\n");
  d.write("notes.txt", "scalar: ignored\n");
  // This text would not parse, so the successful load below shows that files without a YAML
  // extension are skipped unread.
  d.write("sub/deeper/README", "not yaml: [\n");
  C c{Logger()};
  ASSERT_FALSE(c.Load(d.path.string()));
  EXPECT_EQ(c.files(), (std::vector<std::string>{(d.path / "a.yml").string(), (d.path / "b.yaml").string(),
                                                 (d.path / "sub/c.yaml").string()}));
  // Files merge in the order listed above, and a later file's list goes in front: [a1], then [b1
  // b2 a1], then [c1 b1 b2 a1]. Maps merge key by key, so x is 1 from b.yaml while y survives from
  // a.yml.
  EXPECT_EQ(c.GetStringSlice("list", {}), (std::vector<std::string>{"c1", "b1", "b2", "a1"}));
  EXPECT_EQ(c.GetString("map", ""), "map[keep:yes x:1 y:0 z:9]");
  EXPECT_EQ(c.GetString("scalar", ""), "c");
  EXPECT_EQ(c.GetInt("only_b", 0), 1);
  EXPECT_EQ(c.path(), d.path.string());
}

TEST(C, LoadReportsWhatWentWrong) {
  tempDir d;
  auto conf = d.write("engine.conf", "a: 1\n");  // a named file is taken whatever its name
  C c{Logger()};
  ASSERT_FALSE(c.Load(conf.string()));
  EXPECT_EQ(c.GetInt("a", 0), 1);

  Error err = c.Load((d.path / "missing").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no config files found at " + (d.path / "missing").string());

  fs::create_directories(d.path / "empty");
  err = c.Load((d.path / "empty").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no config files found at " + (d.path / "empty").string());

  auto bad = d.write("broken/x.yaml", "a: [\n");
  err = c.Load((d.path / "broken").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(bad.string() + ": yaml: line", 0), 0u) << err.Message();
  EXPECT_EQ(c.GetInt("a", 0), 1) << "the old settings stay";

  // A symlink loop does not recurse forever.
  d.write("loop/a.yaml", "a: 5\n");
  fs::create_directory_symlink(d.path / "loop", d.path / "loop" / "again");
  ASSERT_FALSE(c.Load((d.path / "loop").string()));
  EXPECT_EQ(c.GetInt("a", 0), 5);

  // Root ignores directory permissions, so the listing would not fail and the case is skipped.
  if (geteuid() != 0) {
    fs::create_directories(d.path / "locked/inner");
    fs::permissions(d.path / "locked/inner", fs::perms::none);
    err = c.Load((d.path / "locked").string());
    // Permissions come back before the assertions, because a failed ASSERT leaves the test at once
    // and the tempDir destructor must still be able to open this directory to remove it.
    fs::permissions(d.path / "locked/inner", fs::perms::owner_all);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("problem while reading directory " + (d.path / "locked/inner").string(), 0), 0u)
        << err.Message();
  }
}

TEST(C, ReloadConfigFromPathLogsFailures) {
  tempDir d;
  auto f = d.write("c.yaml", "a: 1\n");
  capture cap;
  C c{cap.logger()};
  ASSERT_FALSE(c.Load(f.string()));
  int calls = 0;
  c.RegisterReloadCallback([&](C&) { ++calls; });
  d.write("c.yaml", "a: 2\n");
  c.ReloadConfig();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.GetInt("a", 0), 2);
  EXPECT_TRUE(c.HasChanged("a"));

  d.write("c.yaml", "a: [\n");
  c.ReloadConfig();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.GetInt("a", 0), 2);
  auto lines = cap.get();
  // One line in total, even at debug level: the first load and the good reload log nothing, and
  // the failed one logs once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"Error occurred while reloading config\" config_path=" + f.string() +
                          " error="),
            std::string::npos)
      << lines[0];
}

TEST(C, CatchHUPReloadsFileStoresUntilTheContextEnds) {
  // Signal dispositions belong to the whole process, so the starting one is saved to compare
  // against later.
  struct sigaction before {};
  sigaction(SIGHUP, nullptr, &before);

  // A store loaded from text ignores SIGHUP subscription entirely.
  C fromText{Logger()};
  ASSERT_FALSE(fromText.LoadString("a: 1\n"));
  fromText.CatchHUP(Context::Background());
  struct sigaction now {};
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler);

  tempDir d;
  auto f = d.write("c.yaml", "a: 1\n");
  capture cap;
  C c{cap.logger()};
  ASSERT_FALSE(c.Load(f.string()));
  std::mutex mu;
  std::condition_variable cv;
  int reloads = 0;
  c.RegisterReloadCallback([&](C&) {
    std::lock_guard lk(mu);
    ++reloads;
    cv.notify_all();
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The subscription must be in place before the signal is raised, since the default action of
  // SIGHUP ends the process. The new file content is also written first, so the reload finds a: 2.
  c.CatchHUP(ctx);
  d.write("c.yaml", "a: 2\n");
  ASSERT_EQ(raise(SIGHUP), 0);
  {
    std::unique_lock lk(mu);
    // The predicate covers a reload that finishes before the wait begins, when the notification
    // would otherwise be missed. The ten seconds are spent only on failure.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return reloads == 1; }));
  }
  EXPECT_EQ(c.GetInt("a", 0), 2);
  bool logged = false;
  for (auto& l : cap.get()) logged |= l.find("level=INFO msg=\"Caught HUP, reloading config\"") != std::string::npos;
  EXPECT_TRUE(logged);

  cancel();
  // Once the watcher has left, the previous disposition is back.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Cancelling does not wait for the watcher, so the test polls until the old handler is back or
  // the deadline passes.
  do {
    sigaction(SIGHUP, nullptr, &now);
    if (now.sa_handler == before.sa_handler) break;
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace tovek::velmor::config
