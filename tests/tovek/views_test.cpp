// The screens' texts and colours, and the clicks and Enter presses turned into requests, without
// a window: handleEvents is driven with hand-set click states against a fake service.
#include "tovek/views.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/api.h"
#include "tovek/fake_tovekd.h"

namespace tovek::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeTovekd;

// User is built from p.Name because name has already been moved from; an empty name gives
// "@example.com".
ipc::PeerStatus peer(std::string name, bool online, Duration rtt, std::string path) {
  ipc::PeerStatus p;
  p.Name = std::move(name);
  p.User = p.Name + "@example.com";
  p.OverlayIP = "100.64.0.9";
  p.Online = online;
  p.RTT = rtt;
  p.Path = std::move(path);
  return p;
}

// Latency is cut to whole milliseconds, not rounded: 12900us gives 12 ms and 999us gives 0 ms. For
// an online peer the relay path adds a suffix and the warning colour, while an empty path looks
// like a direct one. An offline peer shows Offline whatever time or path it still carries.
TEST(Views, PeerPills) {
  struct Case {
    ipc::PeerStatus p;
    PillLook want;
  };
  const Case cases[] = {
      {peer("bo", true, 12900us, "direct"), {"12 ms", okColor}},
      {peer("bo", true, 12900us, "relay"), {"12 ms · relay", warnColor}},
      {peer("bo", true, 999us, ""), {"0 ms", okColor}},  // no tunnel yet, but answering probes
      {peer("bo", true, 1234567ms, "direct"), {"1234567 ms", okColor}},
      {peer("bo", false, 12900us, "direct"), {"Offline", mutedColor}},
      {peer("bo", false, 0ns, "relay"), {"Offline", mutedColor}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.text);
    EXPECT_EQ(peerPill(c.p), c.want);
  }
}

// The warning travels in its own field and leaves the pill and the second line as they are without
// one. Entry 0 is the user, so the peer set up here is entry 1.
TEST(Views, APeerWithATooNarrowPathGetsAWarningLineAndKeepsItsPill) {
  struct Case {
    std::optional<ipc::MTUWarning> warning;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {ipc::MTUWarning{1140, 1300}, "Big packets may be lost: the path fits 1140 of 1300 bytes"},
      {ipc::MTUWarning{1299, 1320}, "Big packets may be lost: the path fits 1299 of 1320 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ipc::Status st;
    st.Peers = {peer("bo", true, 12900us, "direct")};
    st.Peers[0].MTUWarning = c.warning;
    EXPECT_EQ(mtuWarningText(st.Peers[0]), c.want);
    auto entries = playerEntries(st);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].warning, "") << "never on the user's own row";
    EXPECT_EQ(entries[1].warning, c.want);
    EXPECT_EQ(entries[1].pill, (PillLook{"12 ms", okColor}));
    EXPECT_EQ(playerLine(entries[1]), "bo@example.com  ·  100.64.0.9");
  }
}

// An unreachable service wins over the phase: the first row still says Connected but must give
// Starting.
TEST(Views, StatusPillFollowsTheServiceAndItsReachability) {
  struct Case {
    bool down;
    ipc::Phase phase;
    PillLook want;
  };
  const Case cases[] = {
      {true, ipc::Phase::Connected, {"Starting", warnColor}},
      {false, ipc::Phase::LoggedOut, {"Signed out", mutedColor}},
      {false, ipc::Phase::Connecting, {"Connecting", warnColor}},
      {false, ipc::Phase::Connected, {"Connected", okColor}},
      {false, ipc::Phase::Disconnected, {"Disconnected", mutedColor}},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.status.Phase = c.phase;
    if (c.down) s.daemonErr = Error::New("dial: no such file or directory");
    EXPECT_EQ(statusPill(s), c.want) << c.want.text;
  }
}

// Three peers give four entries, the user first. The order zed, amy shows that peers are neither
// sorted by name nor moved down when offline.
TEST(Views, PlayerListStartsWithTheUserAndKeepsTheServiceOrder) {
  ipc::Status st;
  st.Name = "Ada";
  st.User = "ada@example.com";
  st.Peers = {peer("zed", false, 0ns, ""), peer("amy", true, 3ms, "direct"), peer("", true, 7ms, "relay")};
  auto entries = playerEntries(st);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (PlayerEntry{"Ada", "ada@example.com", "", {"You", accentColor}, ""}));
  EXPECT_EQ(entries[1].name, "zed");
  EXPECT_EQ(entries[2].name, "amy");
  EXPECT_EQ(entries[3].pill, (PillLook{"7 ms · relay", warnColor}));
  // The row's second line keeps all three parts even when the address is missing.
  EXPECT_EQ(playerLine(entries[0]), "ada@example.com  ·  ");
  EXPECT_EQ(playerLine(entries[1]), "zed@example.com  ·  100.64.0.9");
  // The profile line leaves the separator out without an address.
  EXPECT_EQ(profileLine(st), "ada@example.com");
  st.OverlayIP = "100.64.0.7";
  EXPECT_EQ(profileLine(st), "ada@example.com  ·  100.64.0.7");
}

// The two seconds are half open: 1.99 seconds after a copy at 10 the label still reads Copied!, at
// exactly 2 seconds it does not.
TEST(Views, CopyLabelReadsCopiedForTwoSeconds) {
  EXPECT_EQ(copyLabel(5, 0), "Copy code");
  EXPECT_EQ(copyLabel(10, 10), "Copied!");
  EXPECT_EQ(copyLabel(11.99, 10), "Copied!");
  EXPECT_EQ(copyLabel(12, 10), "Copy code");
}

std::string viewsSocket(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("tovek-views-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// The message is the notice if there is one, else the service's error, with its first letter
// upper-cased; a notice can be dismissed, the service's error cannot. The broadcast count needs
// three things at once: connected, in a room and not busy.
TEST(Views, StatusBarShowsTheMessageAndBelowItTheBusyTextOrTheBroadcasts) {
  struct Case {
    const char* what;
    std::string notice, serviceError, busy;
    ipc::Phase phase;
    bool room;
    StatusBarLook want;
  };
  const Case cases[] = {
      {"nothing", "", "", "", ipc::Phase::Disconnected, false, {}},
      {"a notice and a busy text at once", "room is full", "", "Joining room…", ipc::Phase::Connected, true,
       {"Room is full", true, "Joining room…", ""}},
      {"the notice wins over the service's error", "not signed in", "roster: timeout", "", ipc::Phase::Disconnected,
       false, {"Not signed in", true, "", ""}},
      {"the service's error cannot be dismissed", "", "roster: timeout", "", ipc::Phase::Connecting, false,
       {"Roster: timeout", false, "", ""}},
      {"broadcasts when connected in a room", "", "", "", ipc::Phase::Connected, true,
       {"", false, "", "4294967296 LAN broadcasts relayed"}},
      {"no broadcasts while busy", "", "", "Leaving room…", ipc::Phase::Connected, true,
       {"", false, "Leaving room…", ""}},
      {"no broadcasts without a room", "", "", "", ipc::Phase::Connected, false, {}},
      {"no broadcasts when not connected", "", "", "", ipc::Phase::Connecting, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s;
    s.notice = c.notice;
    s.busy = c.busy;
    s.status.Error = c.serviceError;
    s.status.Phase = c.phase;
    // One more than a 32-bit unsigned count can hold, so a narrowed counter would show 0. As it is
    // set for every row, an empty text must come from the conditions, not from a zero count.
    s.status.BroadcastsForwarded = 4294967296;
    if (c.room) s.status.Room = ipc::RoomInfo{"K7QM-X2PA", "Friday"};
    EXPECT_EQ(statusBarLook(s), c.want);
  }
}

// The first non-empty service URL replaces the default and later ones are ignored, so a changed
// ServerURL does not overwrite what the user typed.
TEST(Views, TheServerFieldTakesTheServiceURLOnceAndThenKeepsTheUsersEdits) {
  UI ui(ipc::Client(viewsSocket("unused.sock")), nullptr);
  EXPECT_EQ(ui.server.text, kDefaultServerURL);
  Snapshot s;
  ui.adoptServerURL(s);  // not known yet: the built-in default stays
  EXPECT_EQ(ui.server.text, kDefaultServerURL);
  s.status.ServerURL = "https://coord.example.com";
  ui.adoptServerURL(s);
  EXPECT_EQ(ui.server.text, "https://coord.example.com");
  ui.server.setText("https://other.example.org");  // the user edits
  s.status.ServerURL = "https://third.example.net";
  ui.adoptServerURL(s);
  EXPECT_EQ(ui.server.text, "https://other.example.org");
}

// --- Input --------------------------------------------------------------------------------------

// A fake service whose status the test sets; commands answer 204 (room/create: a room) unless
// the test holds them.
struct Service {
  explicit Service(const char* name) : path(viewsSocket(name)), server(path, [this](const FakeRequest& r) {
    return answer(r);
  }) {}

  // Status requests are answered before the wait, so polls need no release while commands are
  // held. The wait gives mu back meanwhile.
  FakeResponse answer(const FakeRequest& r) {
    std::unique_lock lk(mu);
    if (r.path == "/status") return {200, "OK", MarshalJSON(ipc::ToJSON(status))};
    cv.wait(lk, [&] { return !holdCommands; });
    if (r.path == "/room/create") return {200, "OK", R"({"code":"K7QM-X2PA","name":"Friday"})"};
    return {204, "No Content", ""};
  }
  // The flag changes under mu, so a handler between its check and its sleep cannot miss the
  // wake-up.
  void release() {
    {
      std::lock_guard lk(mu);
      holdCommands = false;
    }
    cv.notify_all();
  }
  // GET requests are left out, since the number of polls is not what the input tests count;
  // commands keep the order of the recorded requests.
  std::vector<std::pair<std::string, std::string>> commands() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& r : server.requests()) {
      if (r.method == "POST") out.emplace_back(r.path, r.body);
    }
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  ipc::Status status;      // guarded by mu
  bool holdCommands = false;  // guarded by mu
  std::string path;
  // Must stay the last member: its initializer needs path, and its handler uses mu, cv, status and
  // holdCommands. Members are built in this order and destroyed in reverse, so all of them outlive
  // the server.
  FakeTovekd server;
};

bool idle(const UI& ui) {
  return FakeTovekd::WaitUntil([&] { return ui.snapshot().busy.empty(); });
}

// Each row raises a click or Enter count by hand, and one handleEvents call must turn it into
// exactly one request. Blanks and letter case reach the service untouched: " K7QM-X2PA " keeps
// both blanks. Click and Enter of a field lead to the same path, and the toggle sends /disconnect
// when connected but /connect while connecting.
TEST(Input, EachControlSendsItsCommandWithTheFieldTextAsTyped) {
  struct Case {
    const char* what;
    std::function<void(UI&)> act;
    ipc::Phase phase;
    std::string path;
    std::string body;
    std::string busy;
  };
  const Case cases[] = {
      {"join click", [](UI& ui) { ui.roomCode.setText("k7qm x2pa"); ++ui.joinRoom.pending; }, ipc::Phase::Connected,
       "/room/join", "{\"code\":\"k7qm x2pa\"}\n", "Joining room…"},
      {"join enter", [](UI& ui) { ui.roomCode.setText(" K7QM-X2PA "); ++ui.roomCode.submits; },
       ipc::Phase::Connected, "/room/join", "{\"code\":\" K7QM-X2PA \"}\n", "Joining room…"},
      {"create click", [](UI& ui) { ++ui.createRoom.pending; }, ipc::Phase::Connected, "/room/create",
       "{\"name\":\"\"}\n", "Creating room…"},
      {"create enter", [](UI& ui) { ui.roomName.setText("Friday "); ++ui.roomName.submits; },
       ipc::Phase::Disconnected, "/room/create", "{\"name\":\"Friday \"}\n", "Creating room…"},
      {"leave", [](UI& ui) { ++ui.leaveRoom.pending; }, ipc::Phase::Connected, "/room/leave", "", "Leaving room…"},
      {"save click", [](UI& ui) { ui.nameEdit.setText("  Ada  "); ++ui.saveName.pending; }, ipc::Phase::Connected,
       "/name", "{\"name\":\"  Ada  \"}\n", "Saving name…"},
      {"save enter", [](UI& ui) { ui.nameEdit.setText(""); ++ui.nameEdit.submits; }, ipc::Phase::Connected, "/name",
       "{\"name\":\"\"}\n", "Saving name…"},
      {"disconnect", [](UI& ui) { ++ui.toggle.pending; }, ipc::Phase::Connected, "/disconnect", "",
       "Disconnecting…"},
      {"connect", [](UI& ui) { ++ui.toggle.pending; }, ipc::Phase::Connecting, "/connect", "", "Connecting…"},
      {"sign out", [](UI& ui) { ++ui.signOut.pending; }, ipc::Phase::Connected, "/logout", "", "Signing out…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service svc("input.sock");
    ASSERT_TRUE(svc.server.ok());
    // Held before the UI exists, so the command cannot finish before the busy text is read below.
    svc.holdCommands = true;
    UI ui(ipc::Client(svc.path), nullptr);
    Snapshot s;
    s.status.Phase = c.phase;
    c.act(ui);
    ui.handleEvents(Gtx{}, s);
    EXPECT_EQ(ui.snapshot().busy, c.busy);
    svc.release();
    ASSERT_TRUE(idle(ui));
    ASSERT_EQ(svc.commands().size(), 1u);
    EXPECT_EQ(svc.commands()[0], std::make_pair(c.path, c.body));
    EXPECT_EQ(ui.snapshot().notice, "");
  }
}

// The refused join is not queued: after the release, the leave is still the one command the
// service got.
TEST(Input, ASecondControlWhileAnActionRunsSendsNothing) {
  Service svc("busy.sock");
  ASSERT_TRUE(svc.server.ok());
  svc.holdCommands = true;
  UI ui(ipc::Client(svc.path), nullptr);
  Snapshot s;
  s.status.Phase = ipc::Phase::Connected;
  ++ui.leaveRoom.pending;
  ui.handleEvents(Gtx{}, s);
  ASSERT_EQ(ui.snapshot().busy, "Leaving room…");

  ui.roomCode.setText("k7qm-x2pa");
  ++ui.joinRoom.pending;
  ui.handleEvents(Gtx{}, s);
  EXPECT_EQ(ui.snapshot().busy, "Leaving room…");
  EXPECT_EQ(ui.roomCode.text, "k7qm-x2pa");  // the field keeps its text for a later try
  svc.release();
  ASSERT_TRUE(idle(ui));
  ASSERT_EQ(svc.commands().size(), 1u);
  EXPECT_EQ(svc.commands()[0].first, "/room/leave");
}

// With a click and an Enter both waiting, the first frame takes the click and leaves submits at 1;
// the second frame takes the Enter. That makes two joins in all.
TEST(Input, AClickIsTakenBeforeEnterAndTheEnterWaitsForTheNextFrame) {
  Service svc("order.sock");
  ASSERT_TRUE(svc.server.ok());
  UI ui(ipc::Client(svc.path), nullptr);
  Snapshot s;
  s.status.Phase = ipc::Phase::Connected;
  ui.roomCode.setText("K7QM-X2PA");
  ++ui.joinRoom.pending;
  ++ui.roomCode.submits;
  ui.handleEvents(Gtx{}, s);
  EXPECT_EQ(ui.roomCode.submits, 1);
  // The first join must be over before the next frame, or the Enter would meet a running action
  // and be refused.
  ASSERT_TRUE(idle(ui));
  ui.handleEvents(Gtx{}, s);  // the Enter of the last frame: a second join
  ASSERT_TRUE(idle(ui));
  EXPECT_EQ(svc.server.count("POST", "/room/join"), 2u);
}

// Each round opens the editor in one frame and closes it in the next. The rounds share one UI, so
// a later round also starts from what the one before left. The field opens with the name, or empty
// when the service marks the name as a default.
TEST(Input, TheNameEditorOpensWithTheNameAndClosesWithoutSending) {
  Service svc("name.sock");
  ASSERT_TRUE(svc.server.ok());
  UI ui(ipc::Client(svc.path), nullptr);
  Snapshot s;
  s.status.Phase = ipc::Phase::Connected;
  s.status.Name = "Ada";

  struct Case {
    const char* what;
    bool nameIsDefault;
    std::string field;
    std::function<void(UI&, Gtx&)> close;
  };
  const Case cases[] = {
      {"cancel", false, "Ada", [](UI& ui, Gtx&) { ++ui.cancelName.pending; }},
      {"escape", true, "", [](UI&, Gtx& g) { g.escape = true; }},
      {"sign out", false, "Ada", [](UI& ui, Gtx&) { ++ui.signOut.pending; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.status.NameIsDefault = c.nameIsDefault;
    // Old text that opening must replace; the field would otherwise show it instead of the name.
    ui.nameEdit.setText("left over");
    ++ui.editName.pending;
    ui.handleEvents(Gtx{}, s);
    EXPECT_TRUE(ui.editingName);
    EXPECT_EQ(ui.nameEdit.text, c.field);
    EXPECT_TRUE(ui.nameEdit.focusRequested);
    // An unsaved edit that closing must drop, as the zero count of /name requests confirms after
    // the loop.
    ui.nameEdit.setText("Bea");
    Gtx next;
    c.close(ui, next);
    ui.handleEvents(next, s);
    EXPECT_FALSE(ui.editingName);
    ASSERT_TRUE(idle(ui));
  }
  EXPECT_EQ(svc.server.count("POST", "/name"), 0u);
  // Signing out closes the editor and still sends its own command, once in the three rounds.
  EXPECT_EQ(svc.server.count("POST", "/logout"), 1u);
}

// A copy takes the code from the snapshot, notes the frame's time in copiedAt and brings wakeAt
// forward to the moment the label changes back: 100 + 2 = 102.
TEST(Input, CopyPutsTheRoomCodeOnTheClipboardAndAsksForTheLabelsEnd) {
  UI ui(ipc::Client(viewsSocket("none.sock")), nullptr);
  std::vector<std::string> clip;
  ui.setClipboard = [&](const std::string& t) { clip.push_back(t); };
  Snapshot s;
  s.status.Phase = ipc::Phase::Connected;
  // Far in the future, so an earlier wake-up shows as a smaller value.
  double wake = 1e9;
  Gtx g;
  g.now = 100;
  g.wakeAt = &wake;

  ++ui.copyCode.pending;  // no room (any more): nothing to copy
  ui.handleEvents(g, s);
  EXPECT_TRUE(clip.empty());
  EXPECT_EQ(ui.copiedAt, 0);

  s.status.Room = ipc::RoomInfo{"K7QM-X2PA", "Friday"};
  ++ui.copyCode.pending;
  ui.handleEvents(g, s);
  EXPECT_EQ(clip, std::vector<std::string>{"K7QM-X2PA"});
  EXPECT_EQ(ui.copiedAt, 100);
  EXPECT_EQ(wake, 102);
}

TEST(Input, DismissClearsTheNotice) {
  Service svc("dismiss.sock");
  ASSERT_TRUE(svc.server.ok());
  UI ui(ipc::Client(svc.path), nullptr);
  // A failing action leaves its error as the notice, which gives the click something to clear.
  ASSERT_TRUE(ui.Do("Joining room…", [](const Context&) { return Error::New("room is full"); }));
  ASSERT_TRUE(idle(ui));
  ASSERT_EQ(ui.snapshot().notice, "room is full");
  ++ui.dismissNote.pending;
  ui.handleEvents(Gtx{}, ui.snapshot());
  EXPECT_EQ(ui.snapshot().notice, "");
}

}  // namespace
}  // namespace tovek::ui
