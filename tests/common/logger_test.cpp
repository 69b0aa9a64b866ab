/*
 * Pins the text of log records and the logger's promises around it: quoting, level filtering
 * before any formatting, fixed attributes, sink order and whole lines under concurrency. The sinks
 * are lambdas that append to local strings, so a test reads back just what the logger handed over.
 */
#include "common/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace tovek {
namespace {


// A value with spaces or quotes, or an empty one, is quoted; a plain one such as 30s or 3 stands
// bare. The Debug record is below Info, which leaves two lines.
TEST(Logger, LineFormatAndQuoting) {
  std::vector<std::string> lines;
  Logger log({[&](std::string_view l) { lines.emplace_back(l); }}, LogLevel::Info);
  log.Info("no app attached, exiting", {{"idle", std::chrono::seconds(30)}});
  log.Error("tovekd stopped", {{"err", Error::New("load state: unexpected \"x\"")}, {"n", 3}, {"empty", ""}});
  log.Debug("dropped");
  ASSERT_EQ(lines.size(), 2u);
  std::regex timeRe(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  EXPECT_TRUE(std::regex_search(lines[0], timeRe)) << lines[0];
  // The newline in the pattern shows that a record reaches the sink with its line end already
  // attached.
  EXPECT_NE(lines[0].find(R"( level=INFO msg="no app attached, exiting" idle=30s)" "\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"( level=ERROR msg="tovekd stopped" err="load state: unexpected \"x\"" n=3 empty="")"),
            std::string::npos)
      << lines[1];
}

// An error whose message counts how often it is built.
class countingError : public ErrorBase {
 public:
  explicit countingError(int& n) : n_(n) {}
  // The method is const yet may count, because n_ is a reference and const does not extend to the
  // int it refers to.
  std::string Message() const override { return "counted " + std::to_string(++n_); }

 private:
  int& n_;
};

TEST(Logger, AttributesBelowTheLevelAreNeverFormatted) {
  int formatted = 0;
  const Error err = Error::Make<countingError>(formatted);
  std::vector<std::string> lines;
  Logger log({[&](std::string_view l) { lines.emplace_back(l); }}, LogLevel::Info);
  log.Debug("dropped", {{"err", err}});
  log.Debug("dropped", {{"err", Error::Make<countingError>(formatted)}});
  EXPECT_EQ(formatted, 0);
  log.Info("kept", {{"err", err}, {"n", uint64_t{18446744073709551615u}}, {"d", -2}, {"f", 0.5}, {"b", true},
                    {"s", std::string("a b")}});
  // Exactly one call means that the dropped records built no message and that the kept one built
  // its message once, hence "counted 1".
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"( msg=kept err="counted 1" n=18446744073709551615 d=-2 f=0.5 b=true s="a b")"),
            std::string::npos)
      << lines[0];
}

TEST(Logger, WithAddsFixedAttributesAndSinksRunInOrder) {
  std::string out;
  Logger log({[&](std::string_view l) { out += "A:" + std::string(l); }, [&](std::string_view l) { out += "B:" + std::string(l); }},
             LogLevel::Debug);
  // With returns a separate logger that writes to the same sinks, and its fixed attributes come
  // before those of the record. An "=" inside a value forces quotes.
  Logger engine = log.With({{"component", "velmor"}});
  engine.Debug("tick", {{"k", "a=b"}});
  auto a = out.find("A:");
  auto b = out.find("B:");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_NE(out.find(R"(level=DEBUG msg=tick component=velmor k="a=b")"), std::string::npos) << out;
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  std::string out;
  // The sink appends without a lock of its own, so the logger has to serialise its calls;
  // otherwise four threads would race on the string.
  Logger log({[&](std::string_view l) { out.append(l); }}, LogLevel::Info);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info("m", {{"t", t}, {"i", i}});
    });
  for (auto& t : ts) t.join();
  std::regex line(R"(time=\S+ level=INFO msg=m t=\d i=\d+)");
  size_t n = 0, pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    // regex_match has to cover the whole line, so a fragment of another record inside it fails.
    // Four threads of 200 records make the 800 lines expected below.
    EXPECT_TRUE(std::regex_match(out.substr(pos, nl - pos), line));
    pos = nl + 1;
    ++n;
  }
  EXPECT_EQ(n, 800u);
}

// A default-built logger reports even Error as disabled, and logging to it is still allowed.
TEST(Logger, DefaultLoggerDiscards) {
  Logger l;
  EXPECT_FALSE(l.Enabled(LogLevel::Error));
  l.Error("nothing");
}

}  // namespace
}  // namespace tovek
