// What the screens show, as plain values: the texts and colours that depend on the status and
// the time, kept apart from the drawing so they can be checked without a window. Pure functions,
// safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "common/ipc.h"
#include "tovek/ui.h"

namespace tovek::ui {

// How long the copy button reads "Copied!" after a copy.
inline constexpr double kCopiedSeconds = 2;

struct PillLook {
  std::string text;
  ImU32 color = mutedColor;
  friend bool operator==(const PillLook&, const PillLook&) = default;
};

// The top bar's pill: the service's state as the window sees it.
PillLook statusPill(const Snapshot& s);

// A peer's pill: "Offline", or its round-trip time in whole milliseconds, marked when the
// traffic goes through a relay.
PillLook peerPill(const ipc::PeerStatus& p);

// A peer row's warning when the path to the peer is too narrow for what may be sent to it
// (the service says so); empty otherwise.
std::string mtuWarningText(const ipc::PeerStatus& p);

// One row of the player list.
struct PlayerEntry {
  std::string name;
  std::string user;
  std::string overlayIP;
  PillLook pill;
  std::string warning;  // drawn below the second line in warnColor; empty: none
  friend bool operator==(const PlayerEntry&, const PlayerEntry&) = default;
};

// The user's own entry first ("You"), then the peers in the order the service gives them.
std::vector<PlayerEntry> playerEntries(const ipc::Status& st);

// The profile card's second line: the user, and the overlay address when there is one.
std::string profileLine(const ipc::Status& st);

// A player row's second line: user, separator and overlay address, always all three.
std::string playerLine(const PlayerEntry& e);

// The copy button's label at frame time `now`; `copiedAt` is 0 before the first copy.
std::string copyLabel(double now, double copiedAt);

// What the status bar holds: the message (the notice, else the service's own error), whether it
// can be dismissed (only a notice can), and below it either the busy text or the broadcasts line
// (connected, in a room, nothing running). Empty texts are not drawn.
struct StatusBarLook {
  std::string message;
  bool dismissable = false;
  std::string busy;
  std::string broadcasts;
  friend bool operator==(const StatusBarLook&, const StatusBarLook&) = default;
};
StatusBarLook statusBarLook(const Snapshot& s);

}  // namespace tovek::ui
