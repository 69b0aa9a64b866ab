/*
 * Checks how a contextual error prints, unwraps and logs, and that the IfNeeded helpers treat an
 * error that already carries context differently from a plain one. Log output is gathered in a
 * vector through the logger's callback and matched by substring.
 */
#include "velmor/util/contextual_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek::velmor {
namespace {

TEST(ContextualError, PrintsContextFieldsAndCause) {
  static const Error kCause = Error::New("address already in use");
  struct Case {
    Error err;
    const char* want;
  };
  // Fields print in key order, not in the order given: entry comes before vpnAddr. Without a cause
  // the message is the context alone, and the fields are left out.
  const Case kCases[] = {
      {NewContextualError("Failed to open udp listener", {{"queue", 0}}, kCause),
       "Failed to open udp listener (map[queue:0]): address already in use"},
      {NewContextualError("Static host address could not be parsed", {{"vpnAddr", "10.1.0.1"}, {"entry", 2}}, kCause),
       "Static host address could not be parsed (map[entry:2 vpnAddr:10.1.0.1]): address already in use"},
      {NewContextualError("Failed to resolve listen.host", {}, kCause),
       "Failed to resolve listen.host (map[]): address already in use"},
      {NewContextualError("no cause", {{"a", 1}}, Error()), "no cause"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    EXPECT_EQ(kCases[i].err.Message(), kCases[i].want);
  }
  EXPECT_TRUE(kCases[0].err.Is(kCause));
  ASSERT_NE(kCases[0].err.As<ContextualError>(), nullptr);
  EXPECT_EQ(kCases[0].err.Unwrap(), kCause);
  EXPECT_EQ(kCases[3].err.Unwrap().Message(), "no cause") << "without a cause, unwrapping gives the context";
}

TEST(ContextualError, WrapsOnlyWhenNeeded) {
  Error inner = NewContextualError("Failed to get listening port", {}, Error::New("bad fd"));
  // An error that already has context comes back unchanged, so "outer" is dropped. An empty error
  // stays empty.
  EXPECT_EQ(ContextualizeIfNeeded("outer", inner), inner);
  Error plain = Error::New("boom");
  Error wrapped = ContextualizeIfNeeded("Failed to start", plain);
  ASSERT_NE(wrapped.As<ContextualError>(), nullptr);
  EXPECT_EQ(wrapped.Message(), "Failed to start (map[]): boom");
  EXPECT_TRUE(wrapped.Is(plain));
  EXPECT_FALSE(ContextualizeIfNeeded("x", Error()));
}

TEST(ContextualError, LogsContextWithFieldsAndError) {
  std::vector<std::string> lines;
  Logger l({[&](std::string_view s) { lines.emplace_back(s); }}, LogLevel::Info);
  Logger lv = l.With({{"component", "velmor"}});
  Error e = NewContextualError("Failed to open udp listener", {{"queue", 1}, {"addr", "0.0.0.0"}},
                               Error::New("address already in use"));
  // The contextual error logs its own message and fields, so the text passed here is unused; the
  // plain error below needs it as its msg.
  LogWithContextIfNeeded("ignored", e, lv);
  LogWithContextIfNeeded("Failed to start", Error::New("boom"), lv);
  NewContextualError("bare", {}, Error()).As<ContextualError>()->Log(lv);
  ASSERT_EQ(lines.size(), 3u);
  // The logger's own fields come first, then the context fields sorted by key, then the cause.
  // Matching through the newline shows that nothing follows.
  EXPECT_NE(lines[0].find("level=ERROR msg=\"Failed to open udp listener\" component=velmor addr=0.0.0.0 queue=1 "
                          "error=\"address already in use\"\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("msg=\"Failed to start\" component=velmor error=boom\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("msg=bare component=velmor\n"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace tovek::velmor
