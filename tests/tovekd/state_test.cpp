/*
 * Pins down how the service's State is saved to and loaded from state.json in a state directory.
 * fullState() supplies a filled record which the tests save, read back through loadState and
 * compare, while hand-written files cover input that save would not produce. Saving goes through
 * state.json.tmp, so several tests plant something at that name first and then look at what became
 * of it and of the real file. A returned Error is true on failure, which is why success reads as
 * ASSERT_FALSE(save(...)).
 */
#include "tovekd/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "tovekd/entry.h"
#include "tovekd/harness.h"

namespace tovek::tovekd {
namespace {

using blackbox::fileMode;
using blackbox::readFile;
using blackbox::TempDir;
using blackbox::writeFile;

// Builds the same record on every call, so a test can compare a loaded state with a fresh one.
// Values are picked to show up formatting losses: the token expiry has a fraction and a +01:00
// offset that must survive as written, and the two enrollment times are 86400 seconds apart.
State fullState() {
  State s;
  s.ServerURL = "https://coord.example";
  s.DeviceID = "00112233445566778899aabbccddeeff";
  s.setPrivateKeyPEM("-----BEGIN VELMOR X25519 PRIVATE KEY-----\nkey\n-----END VELMOR X25519 PRIVATE KEY-----\n");
  s.OIDC = api::ClientConfig{"https://id.example", "tovek", {"openid", "offline_access"}, 0};
  s.Token = api::OAuthToken{"at", "Bearer", "rt", *ParseRFC3339("2026-12-16T08:00:00.5+01:00"), 0};
  s.IDToken = "a.b.c";
  api::EnrollResponse e;
  e.Name = "vm";
  e.User = "alice";
  e.Network = "100.64.0.0/10";
  e.OverlayIP = "100.64.0.7";
  e.Room = api::RoomInfo{"K7QM-X2PA", "Fri"};
  e.IssuedAt = Time::FromUnix(1797398184, 0);
  e.ExpiresAt = Time::FromUnix(1797484584, 0);
  s.Enrollment = e;
  s.Room = "K7QM-X2PA";
  s.DisplayName = "Alice";
  return s;
}

// The whole text is compared, so reordering fields, changing the indent or adding a final newline
// fails here. Empty enrollment strings and lists are still written, as "" and [], and the line
// breaks of the key become \n escapes.
TEST(State, SavesIndentedInFieldOrderWithoutTrailingNewline) {
  TempDir dir;
  ASSERT_FALSE(fullState().save(dir.path()));
  std::string text = readFile(dir / "state.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"server_url\": \"https://coord.example\",\n"
            "  \"device_id\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"private_key\": \"-----BEGIN VELMOR X25519 PRIVATE KEY-----\\nkey\\n-----END VELMOR X25519 PRIVATE "
            "KEY-----\\n\",\n"
            "  \"oidc\": {\n"
            "    \"issuer\": \"https://id.example\",\n"
            "    \"client_id\": \"tovek\",\n"
            "    \"scopes\": [\n"
            "      \"openid\",\n"
            "      \"offline_access\"\n"
            "    ]\n"
            "  },\n"
            "  \"token\": {\n"
            "    \"access_token\": \"at\",\n"
            "    \"token_type\": \"Bearer\",\n"
            "    \"refresh_token\": \"rt\",\n"
            "    \"expiry\": \"2026-12-16T08:00:00.5+01:00\"\n"
            "  },\n"
            "  \"id_token\": \"a.b.c\",\n"
            "  \"enrollment\": {\n"
            "    \"name\": \"vm\",\n"
            "    \"user\": \"alice\",\n"
            "    \"device_name\": \"\",\n"
            "    \"certificate\": \"\",\n"
            "    \"ca\": \"\",\n"
            "    \"network\": \"100.64.0.0/10\",\n"
            "    \"overlay_ip\": \"100.64.0.7\",\n"
            "    \"lighthouses\": [],\n"
            "    \"relays\": [],\n"
            "    \"room\": {\n"
            "      \"code\": \"K7QM-X2PA\",\n"
            "      \"name\": \"Fri\"\n"
            "    },\n"
            "    \"issued_at\": \"2026-12-16T05:16:24Z\",\n"
            "    \"expires_at\": \"2026-12-17T05:16:24Z\"\n"
            "  },\n"
            "  \"room\": \"K7QM-X2PA\",\n"
            "  \"display_name\": \"Alice\"\n"
            "}");
  EXPECT_EQ(fileMode(dir / "state.json"), 0600u);
  // Reading the file back guards against a field that is written but not parsed, which the text
  // comparison alone would miss.
  auto back = loadState(dir.path());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, fullState());
}

// A null file means state.json is absent, which counts as a fresh start and not as an error.
// keepsID tells whether the given ID must survive; an absent or empty one is replaced by 32
// lowercase hex digits. Null for token or enrollment reads the same as leaving the key out.
TEST(State, LoadingForgivesMissingAndUnknownKeysAndFillsTheDeviceID) {
  struct Case { const char* file; bool keepsID; };
  const Case cases[] = {
      {nullptr, false},
      {"{}", false},
      {R"({"device_id":"","future":{"x":[1]},"room":"K7QM-X2PA"})", false},
      {R"({"device_id":"feedface","display_name":"Zed"})", true},
      {R"({"device_id":"feedface","token":null,"enrollment":null})", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    TempDir dir;
    if (cases[i].file) writeFile(dir / "state.json", cases[i].file);
    auto st = loadState(dir.path());
    ASSERT_TRUE(st) << st.error().Message();
    if (cases[i].keepsID) {
      EXPECT_EQ(st->DeviceID, "feedface");
    } else {
      EXPECT_TRUE(std::regex_match(st->DeviceID, std::regex("[0-9a-f]{32}"))) << st->DeviceID;
    }
    EXPECT_FALSE(st->Token);
    // Loading never writes.
    EXPECT_EQ(blackbox::exists(dir / "state.json"), cases[i].file != nullptr);
    if (cases[i].file) {
      EXPECT_EQ(readFile(dir / "state.json"), cases[i].file);
    }
  }
  // Even a missing directory loads. The two IDs differ because a generated ID lives only in the
  // returned State until it is saved, so a caller that wants a stable ID has to save it.
  auto a = loadState("/nonexistent-dir-for-tovekd");
  auto b = loadState("/nonexistent-dir-for-tovekd");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->DeviceID, b->DeviceID);
}

TEST(State, SaveReplacesAStaleTemporaryFileAndAFailedWriteKeepsTheOldFile) {
  TempDir dir;
  State s = fullState();
  // A crash between writing and renaming left a temporary file readable by others.
  writeFile(dir / "state.json.tmp", "garbage from a crash");
  ::chmod((dir / "state.json.tmp").c_str(), 0644);
  // The leftover file had mode 0644, so the 0600 expected below shows that its permissions do not
  // carry over to the new state file.
  ASSERT_FALSE(s.save(dir.path()));
  EXPECT_FALSE(blackbox::exists(dir / "state.json.tmp"));
  EXPECT_EQ(fileMode(dir / "state.json"), 0600u);
  std::string before = readFile(dir / "state.json");

  // The temporary file cannot be made: the error names it, the old state stays intact.
  ::mkdir((dir / "state.json.tmp").c_str(), 0700);
  // Changing a field makes the comparison below meaningful: had the failed save reached
  // state.json, its text would differ from before.
  s.DisplayName = "changed";
  Error e = s.save(dir.path());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "remove " + (dir / "state.json.tmp") + ": Is a directory");
  EXPECT_EQ(readFile(dir / "state.json"), before);
}

// Opening the temporary name through a link would write the state, private key included, wherever
// the link points. One target exists and would be overwritten; the other is missing and would be
// created. Both are checked after the loop.
TEST(State, AStaleTemporaryLinkIsReplacedNotFollowed) {
  TempDir dir;
  TempDir elsewhere;
  writeFile(elsewhere / "victim", "keep me");
  for (const std::string& target : {elsewhere / "victim", elsewhere / "missing"}) {
    SCOPED_TRACE(target);
    // symlink fails if the name is taken, so the second round also relies on the first save having
    // cleared the temporary name.
    ASSERT_EQ(::symlink(target.c_str(), (dir / "state.json.tmp").c_str()), 0);
    ASSERT_FALSE(fullState().save(dir.path()));
    EXPECT_FALSE(blackbox::exists(dir / "state.json.tmp"));
    struct stat sb {};
    // lstat looks at the entry itself, where stat would follow a link and report a regular file.
    ASSERT_EQ(::lstat((dir / "state.json").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(*loadState(dir.path()), fullState());
  }
  EXPECT_EQ(readFile(elsewhere / "victim"), "keep me");
  EXPECT_FALSE(blackbox::exists(elsewhere / "missing"));
}

// The service runs as root; a state directory another user can swap things in is refused for
// reading, writing and the log alike.
TEST(State, ASymlinkedOrForeignStateDirectoryIsRefused) {
  // The link leads to a directory with acceptable owner and mode, so being a link is the only
  // ground for refusal. The foreign directory is a real one with mode 0700, leaving its owner as
  // the only ground.
  TempDir dir;
  std::string real = dir / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  writeFile(real + "/state.json", R"({"device_id":"feedface"})");
  std::string link = dir / "link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  std::string foreign = dir / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // Giving a directory to another uid takes root, so without it the test stops here.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "needs root";

  struct Case { std::string dir; std::string want; };
  const Case cases[] = {
      {link, "state directory " + link + " is a symlink"},
      {foreign, "state directory " + foreign + " is owned by uid 65534"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    auto st = loadState(cases[i].dir);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), cases[i].want);
    Error e = fullState().save(cases[i].dir);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), cases[i].want);
    auto logh = newLogger(cases[i].dir);
    ASSERT_FALSE(logh);
    EXPECT_EQ(logh.error().Message(), cases[i].want);
  }
  // A refusal must come before any file is made or changed, in the directory behind the link as
  // well as in the foreign one.
  EXPECT_EQ(readFile(real + "/state.json"), R"({"device_id":"feedface"})");
  EXPECT_FALSE(blackbox::exists(real + "/tovekd.log"));
  EXPECT_FALSE(blackbox::exists(foreign + "/state.json"));
  EXPECT_FALSE(blackbox::exists(foreign + "/tovekd.log"));
}

// A second value or stray text after the object makes the load fail, since it points to a damaged
// file. White space is accepted on both sides, and the error quotes the first offending character,
// such as the comma that follows a newline in the third case.
TEST(State, OnlyWhiteSpaceMayFollowTheObject) {
  struct Case { const char* file; const char* err; };
  const Case cases[] = {
      {"{\"device_id\": \"feedface\"} trailing", "json: invalid character \"t\" after top-level value"},
      {"{\"device_id\": \"feedface\"}{}", "json: invalid character \"{\" after top-level value"},
      {"{\"device_id\": \"feedface\"}\n,", "json: invalid character \",\" after top-level value"},
      {"{\"device_id\": \"feedface\"}", nullptr},
      {" \n{\"device_id\": \"feedface\"} \t\r\n\n", nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    TempDir dir;
    writeFile(dir / "state.json", cases[i].file);
    auto st = loadState(dir.path());
    if (cases[i].err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), cases[i].err);
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(st->DeviceID, "feedface");
    }
  }
}

TEST(State, UnreadableOrCorruptFilesAreErrors) {
  TempDir dir;
  ::mkdir((dir / "state.json").c_str(), 0700);
  // A directory named state.json exists but cannot be read as a file. That must be an error and
  // not a fresh start, or a new device ID would take the place of the old one.
  auto st = loadState(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "read " + (dir / "state.json") + ": Is a directory");

  TempDir dir2;
  writeFile(dir2 / "state.json", R"({"oidc":{"scopes":"openid"}})");
  st = loadState(dir2.path());
  ASSERT_FALSE(st);
  // The message names the nested type and field, so a wrong value can be found in the file.
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal string into ClientConfig.scopes of type array");
}

}  // namespace
}  // namespace tovek::tovekd
