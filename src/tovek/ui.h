// The tovek window's shared state and its background work: the status poll (once a second), the
// hold request that keeps the service attached while the window is open, and the runner that
// carries out one user action at a time.
//
// Threads: the window thread runs `layout` and owns every field not marked "guarded by mu"; the
// poll thread, the hold thread and each action's thread touch only the guarded fields (under mu)
// and ask the window for a frame through `invalidate`. mu is never held across a request, a wait
// or a redraw request.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/ipc.h"
#include "tovek/client/client.h"
#include "tovek/widgets.h"

namespace tovek::ui {

// The coordination server the server field starts with until the service reports its own; set
// when the program is built (CMake cache variable TOVEK_DEFAULT_SERVER).
#ifndef TOVEK_DEFAULT_SERVER
#define TOVEK_DEFAULT_SERVER "https://coord.tovek.example"
#endif
inline constexpr std::string_view kDefaultServerURL = TOVEK_DEFAULT_SERVER;

inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr std::chrono::seconds kStatusTimeout{2};
inline constexpr std::chrono::seconds kHoldPause{1};
inline constexpr std::chrono::seconds kActionTimeout{360};

// What one frame draws from, copied under mu at the frame's start.
struct Snapshot {
  ipc::Status status;
  Error daemonErr;
  std::string busy;
  std::string notice;
  Error startErr;
};

using Action = std::function<Error(const Context&)>;

struct PlayerEntry;  // views.h

class UI {
 public:
  // `invalidate` asks the window for a new frame; it is called from any thread. `th` may be null
  // where nothing is drawn (tests).
  UI(ipc::Client client, std::function<void()> invalidate, const Theme* th = nullptr);
  // Cancels running actions and waits for their threads.
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // One GET /status (2 s limit) and its effects: stores the record and the error, starts the one
  // automatic connect of this run the first time a successful poll reports "disconnected", and
  // asks for a frame when the record or the error changed.
  void refresh(const Context& ctx);
  // refresh at once and then every second until `ctx` is cancelled.
  void poll(const Context& ctx);
  // Keeps GET /hold open, re-opening it 1 s after it ends, until `ctx` is cancelled.
  void holdDaemon(const Context& ctx);
  // Starts `action` on its own thread with a 360 s context unless another action runs (then the
  // call is dropped and false returned). While it runs, `busy` holds `busyText`; a failure
  // becomes the notice; a refresh follows.
  bool Do(std::string busyText, Action action);

  Snapshot snapshot() const;
  void dismissNotice();
  const ipc::Client& client() const { return client_; }

  // Draws one frame (window thread).
  void layout(const Gtx& gtx);
  // Puts the service's server URL into the server field the first time the status carries one;
  // after that the field is the user's, and later polls leave their edits alone.
  void adoptServerURL(const Snapshot& s);
  // Turns the clicks and Enter presses since the last frame into actions, against the frame's
  // snapshot (window thread; `layout` calls it first). Needs no window.
  void handleEvents(const Gtx& gtx, const Snapshot& s);

  // --- Window-thread state ------------------------------------------------------------------
  const Theme* th = nullptr;
  bool serverSet = false;
  bool editingName = false;
  double copiedAt = 0;  // frame time of the last copy; 0 for never
  Editor server, nameEdit, roomName, roomCode;
  Clickable signIn, signOut, toggle, editName, saveName, cancelName, createRoom, joinRoom, leaveRoom, copyCode,
      dismissNote;
  ListState peers;
  // Puts text on the desktop's clipboard; set by the window. Unset: copying does nothing.
  std::function<void(const std::string&)> setClipboard;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Widget topBar(const Snapshot& s);
  Widget serviceDown(const Snapshot& s);
  Widget signInScreen(const Snapshot& s);
  Widget mainScreen(const Gtx& gtx, const Snapshot& s);
  Widget profileCard(const Snapshot& s);
  Widget nameEditor();
  Widget roomPicker();
  Widget roomCard(const Gtx& gtx, const ipc::RoomInfo& room);
  Widget playersHeader(const Snapshot& s);
  Widget playerList(const Snapshot& s);
  Widget playerRow(const PlayerEntry& e);
  Widget inputRow(Widget field, Widget button);
  Widget statusBar(const Snapshot& s);

  ipc::Client client_;
  std::function<void()> invalidate_;
  // Cancelled when the UI goes away, ending running actions.
  Context lifetime_;
  CancelFunc endLifetime_;

  mutable std::mutex mu;
  ipc::Status status_;      // guarded by mu
  Error daemonErr_;         // guarded by mu
  std::string busy_;        // guarded by mu
  std::string notice_;      // guarded by mu
  Error startErr_;          // guarded by mu
  bool autoTried_ = false;  // guarded by mu
  std::list<Task> tasks_;   // guarded by mu
};

// Opens the window and runs it until it is closed. Returns the error that ended it: nil on an
// ordinary close; a failure to start (window, GL context, logo) otherwise.
Error Run();

}  // namespace tovek::ui
