// What the window draws each frame, from one snapshot of the shared state: the top bar, one of
// the three top-level views (service down, signed out, main), and the status bar. Window thread.
#include <fmt/format.h>

#include <chrono>

#include "tovek/sign_in_flow.h"
#include "tovek/text.h"
#include "tovek/ui.h"
#include "tovek/views.h"

namespace tovek::ui {

// Runs one frame in a fixed order: take one snapshot, fill the server field, act on input, then
// build and draw the widgets. Button presses and Enter are recorded while widgets are drawn, so
// handleEvents sees those of an earlier draw and acts on them before this frame's widgets are
// built. Everything below reads the same snapshot, so the top bar, the content and the status bar
// agree with each other within a frame.
void UI::layout(const Gtx& gtx) {
  Snapshot s = snapshot();
  adoptServerURL(s);
  handleEvents(gtx, s);
  if (!gtx.measuring) gtx.dl->AddRectFilled(gtx.pos, {gtx.pos.x + gtx.max.x, gtx.pos.y + gtx.max.y}, bgColor);

  Widget content;
  // The error is tested before the phase: while it is set, the phase in the snapshot is not looked
  // at.
  if (s.daemonErr) {
    content = serviceDown(s);
  } else if (s.status.Phase == ipc::Phase::LoggedOut) {
    content = signInScreen(s);
  } else {
    content = mainScreen(gtx, s);
  }
  // Both bars are rigid and are measured first, wherever they stand in the column; the content
  // gets the height they leave. A status bar that grows by a message therefore shortens the
  // content instead of running off the window.
  column({rigid(topBar(s)), flexed(1, inset(16, 16, 0, 16, std::move(content))), rigid(statusBar(s))})(gtx);
}

void UI::adoptServerURL(const Snapshot& s) {
  // An empty URL leaves serverSet false, so a later snapshot can still fill the field. After the
  // first fill the field is left alone here, otherwise each frame would overwrite what the user
  // types.
  if (serverSet || s.status.ServerURL.empty()) return;
  server.setText(s.status.ServerURL);
  serverSet = true;
}

void UI::handleEvents(const Gtx& gtx, const Snapshot& s) {
  // Where a click and Enter both trigger the same row, the click is taken first and the field's
  // Enter stays for the next frame (where the running action drops it).
  if (signIn.clicked() || submitted(server)) {
    // The trimmed URL is copied into the action, so edits made to the field afterwards do not
    // change the sign-in under way.
    Do("Waiting for sign-in in your browser…",
       [this, url = trimServerURL(server.text)](const Context& ctx) { return signInFlow(ctx, client_, url); });
  }
  if (signOut.clicked()) {
    // profileCard tests editingName first, so a flag left on would bring up the name editor after
    // the next sign-in.
    editingName = false;
    Do("Signing out…", [this](const Context& ctx) { return client_.Logout(ctx); });
  }
  if (toggle.clicked()) {
    // Every phase but Connected leads to Connect, Connecting included. profileCard picks the
    // button's label with the same test; change both together.
    if (s.status.Phase == ipc::Phase::Connected) {
      Do("Disconnecting…", [this](const Context& ctx) { return client_.Disconnect(ctx); });
    } else {
      Do("Connecting…", [this](const Context& ctx) { return client_.Connect(ctx); });
    }
  }
  if (editName.clicked()) {
    editingName = true;
    // A default name opens as an empty field, so saving without typing sends an empty name again
    // and does not turn the computer's name into a chosen one.
    nameEdit.setText(s.status.NameIsDefault ? std::string() : s.status.Name);
    // Drops an Enter left over from earlier editing. The submitted(nameEdit) test further down
    // runs in this same call and would otherwise save and close the editor at once.
    nameEdit.submits = 0;
    nameEdit.focus();
  }
  // Escape counts only while the editor is open. Nothing is sent, and the typed text stays in
  // nameEdit until the next Rename replaces it.
  if (cancelName.clicked() || (editingName && gtx.escape)) editingName = false;
  if (saveName.clicked() || submitted(nameEdit)) {
    // The editor closes without waiting for the result; the profile card goes on showing the name
    // from the snapshot until the status brings a new one.
    editingName = false;
    // Sent as typed: the service trims it and checks its length and characters.
    Do("Saving name…", [this, req = ipc::SetNameRequest{nameEdit.text}](const Context& ctx) {
      return client_.Post(ctx, "/name", req);
    });
  }
  if (joinRoom.clicked() || submitted(roomCode)) {
    // Sent as typed: the service reads lower case and blanks, and quotes the text in its error.
    Do("Joining room…", [this, req = ipc::JoinRoomRequest{roomCode.text}](const Context& ctx) {
      return client_.Post(ctx, "/room/join", req);
    });
  }
  // An empty room name is sent like any other text; the field's hint calls the name optional.
  if (createRoom.clicked() || submitted(roomName)) {
    Do("Creating room…", [this, req = ipc::CreateRoomRequest{roomName.text}](const Context& ctx) {
      ipc::RoomInfo created;  // the next status shows the room
      return client_.Post(ctx, "/room/create", req, created);
    });
  }
  if (leaveRoom.clicked()) {
    Do("Leaving room…", [this](const Context& ctx) { return client_.LeaveRoom(ctx); });
  }
  // The room is tested again because the click comes from an earlier draw, and this snapshot may
  // no longer have the room that was on screen then.
  if (copyCode.clicked() && s.status.Room) {
    if (setClipboard) setClipboard(s.status.Room->Code);
    copiedAt = gtx.now;
    // Without this wake-up the label could stay at "Copied!" until something else causes a redraw.
    // Copied at 100.0, the frame at 102.0 shows "Copy code" again.
    gtx.redrawAfter(kCopiedSeconds);
  }
  if (dismissNote.clicked()) dismissNotice();
}

// The title is the flexed child, so it takes the spare width and pushes the pill to the right
// edge.
Widget UI::topBar(const Snapshot& s) {
  PillLook look = statusPill(s);
  Widget bar = inset(14, 16, 14, 16,
                     row({rigid(icon(*th, 26)), rigid(hspace(10)), flexed(1, bold(label(*th, textColor, "tovek", 18))),
                          rigid(pill(*th, look.color, look.text))},
                         Align::Middle));
  return column({rigid(std::move(bar)), rigid(divider())});
}

// Chooses between two screens: a start error gives a card with the error's own text in monospace,
// anything else gives the spinner. The spinner asks for its own redraws, so that view keeps moving
// without input.
Widget UI::serviceDown(const Snapshot& s) {
  if (s.startErr) {
    Widget body = column({rigid(bold(label(*th, textColor, "The tovek service isn't installed", 16))),
                          rigid(vspace(6)),
                          rigid(label(*th, mutedColor,
                                      "Reinstall tovek with the installer from the tovek website, then open the app "
                                      "again.",
                                      14)),
                          rigid(vspace(12)), rigid(mono(label(*th, mutedColor, s.startErr.Message(), 12)))});
    return center(card(std::move(body)));
  }
  return center(column({rigid(loader(*th, 28)), rigid(vspace(14)), rigid(label(*th, textColor, "Starting tovek…", 15))},
                       Align::Middle));
}

// Takes nothing from the snapshot: the field shows the server editor, which adoptServerURL has
// filled before this is called. Enter in the field and the button start the same action in
// handleEvents.
Widget UI::signInScreen(const Snapshot&) {
  Widget form = column({
      rigid(label(*th, mutedColor, "Server", 12)),
      rigid(vspace(6)),
      rigid(textField(*th, server, "https://coord.example.com", false)),
      rigid(vspace(14)),
      rigid(expandWidth(button(*th, signIn, btnPrimary, "Sign in"))),
      rigid(vspace(10)),
      rigid(expandWidth(aligned(label(*th, mutedColor, "Opens your browser", 12), Align::Middle))),
  });
  // The form stretches to the width it is offered, so the limit of 360 is what keeps it narrow in
  // a wide window. The aligned label centres each of its lines when the text wraps.
  return center(maxWidth(
      360, column({rigid(icon(*th, 64)), rigid(vspace(18)),
                   rigid(bold(label(*th, textColor, "Welcome to tovek", 22))), rigid(vspace(6)),
                   rigid(aligned(label(*th, mutedColor, "Sign in to play LAN games with your friends.", 14),
                                 Align::Middle)),
                   rigid(vspace(28)), rigid(expandWidth(std::move(form)))},
                  Align::Middle)));
}

// Below the profile card comes either the current room with its players or the room picker. The
// player list is the flexed child: it takes the height left over and scrolls, while the cards and
// the header above it stay in place.
Widget UI::mainScreen(const Gtx& gtx, const Snapshot& s) {
  std::vector<FlexChild> items{rigid(expandWidth(profileCard(s))), rigid(vspace(12))};
  if (s.status.Room) {
    items.push_back(rigid(expandWidth(roomCard(gtx, *s.status.Room))));
    items.push_back(rigid(vspace(20)));
    items.push_back(rigid(playersHeader(s)));
    items.push_back(rigid(vspace(10)));
    items.push_back(flexed(1, playerList(s)));
  } else {
    items.push_back(rigid(expandWidth(roomPicker())));
  }
  return column(std::move(items));
}

Widget UI::profileCard(const Snapshot& s) {
  // The editor replaces the whole card, so Rename, Connect and Sign out are not drawn while a name
  // is being edited.
  if (editingName) return card(nameEditor());
  const ipc::Status& st = s.status;
  Widget who = row({rigid(avatar(*th, st.Name, 42)), rigid(hspace(12)),
                    flexed(1, column({rigid(bold(label(*th, textColor, st.Name, 16))), rigid(vspace(2)),
                                      rigid(label(*th, mutedColor, profileLine(st), 12))})),
                    rigid(button(*th, editName, btnSecondary, "Rename"))},
                   Align::Middle);
  // Connecting also reads "Connect", in step with what handleEvents does on a click.
  Widget actions = row({rigid(button(*th, toggle, btnSecondary,
                                     st.Phase == ipc::Phase::Connected ? "Disconnect" : "Connect")),
                        rigid(hspace(8)), rigid(button(*th, signOut, btnGhost, "Sign out"))});
  return card(column({rigid(std::move(who)), rigid(vspace(14)), rigid(std::move(actions))}));
}

// Only draws. The text is prefilled by handleEvents when Rename is clicked, and Save, Enter,
// Cancel and Escape are acted on there too.
Widget UI::nameEditor() {
  return column({
      rigid(bold(label(*th, textColor, "Your name", 15))),
      rigid(vspace(2)),
      rigid(label(*th, mutedColor, "What other players see. Leave it empty to use this computer's name.", 12)),
      rigid(vspace(10)),
      rigid(textField(*th, nameEdit, "Computer name", false)),
      rigid(vspace(12)),
      rigid(row({rigid(button(*th, saveName, btnPrimary, "Save")), rigid(hspace(8)),
                 rigid(button(*th, cancelName, btnGhost, "Cancel"))})),
  });
}

// The field has to be flexed: a text field takes all the width it is offered, and as a rigid first
// child it would leave none for the button.
Widget UI::inputRow(Widget field, Widget btn) {
  return row({flexed(1, std::move(field)), rigid(hspace(8)), rigid(std::move(btn))}, Align::Middle);
}

namespace {

Widget orDivider(const Theme& th) {
  // Both lines have weight 1, so they get equal widths and the word stays in the middle.
  return row({flexed(1, divider()), rigid(inset(0, 10, 0, 10, label(th, mutedColor, "or", 12))), flexed(1, divider())},
             Align::Middle);
}

}  // namespace

Widget UI::roomPicker() {
  return card(column({
      rigid(bold(label(*th, textColor, "Join a room", 15))),
      rigid(vspace(2)),
      rigid(label(*th, mutedColor, "Only players in the same room can see and reach you.", 12)),
      rigid(vspace(12)),
      rigid(inputRow(textField(*th, roomCode, "Room code, e.g. K7QM-X2PA", true),
                     button(*th, joinRoom, btnPrimary, "Join"))),
      rigid(vspace(18)),
      rigid(orDivider(*th)),
      rigid(vspace(18)),
      rigid(bold(label(*th, textColor, "Start a new room", 15))),
      rigid(vspace(12)),
      rigid(inputRow(textField(*th, roomName, "Room name (optional)", false),
                     button(*th, createRoom, btnSecondary, "Create"))),
  }));
}

// Draws the copy button from copiedAt, which handleEvents sets; that runs earlier in the frame, so
// a click shows "Copied!" in the frame that handles it.
Widget UI::roomCard(const Gtx& gtx, const ipc::RoomInfo& room) {
  std::string copy = copyLabel(gtx.now, copiedAt);
  // Repeats the wake-up request for the time that remains, in frames drawn for other reasons too.
  // With copiedAt 100 and now 100.5 it asks for 1.5 seconds. Zero means no copy yet and must not
  // count as a recent one.
  if (copiedAt > 0 && gtx.now - copiedAt < kCopiedSeconds) gtx.redrawAfter(copiedAt + kCopiedSeconds - gtx.now);
  Widget codeRow = row({flexed(1, bold(mono(label(*th, accentColor, room.Code, 26)))),
                        rigid(button(*th, copyCode, btnSecondary, std::move(copy))), rigid(hspace(8)),
                        rigid(button(*th, leaveRoom, btnGhost, "Leave"))},
                       Align::Middle);
  return card(column({rigid(bold(label(*th, mutedColor, "ROOM", 11))), rigid(vspace(2)),
                      rigid(bold(label(*th, textColor, room.Name, 18))), rigid(vspace(10)), rigid(std::move(codeRow))}));
}

Widget UI::playersHeader(const Snapshot& s) {
  return row({rigid(bold(label(*th, textColor, "Players", 15))), rigid(hspace(8)),
              rigid(label(*th, mutedColor, std::to_string(s.status.Peers.size() + 1), 13))},
             Align::End);
}

Widget UI::playerList(const Snapshot& s) {
  std::vector<Widget> rows;
  for (const PlayerEntry& e : playerEntries(s.status)) rows.push_back(playerRow(e));
  // The rows are rebuilt each frame, while peers is kept by reference and carries the list's state
  // from one frame to the next.
  return list(peers, std::move(rows), 8);
}

// A warning adds a third line, so rows differ in height; the list measures each one and does not
// assume a fixed step.
Widget UI::playerRow(const PlayerEntry& e) {
  std::vector<FlexChild> lines;
  lines.push_back(rigid(bold(label(*th, textColor, e.name, 14))));
  lines.push_back(rigid(label(*th, mutedColor, playerLine(e), 12)));
  if (!e.warning.empty()) lines.push_back(rigid(label(*th, warnColor, e.warning, 12)));
  Widget content = row({rigid(avatar(*th, e.name, 34)), rigid(hspace(12)), flexed(1, column(std::move(lines))),
                        rigid(pill(*th, e.pill.color, e.pill.text))},
                       Align::Middle);
  return expandWidth(background(filled(10, cardColor), inset(12, std::move(content))));
}

// --- Texts and colours ------------------------------------------------------------------------

PillLook statusPill(const Snapshot& s) {
  if (s.daemonErr) return {"Starting", warnColor};
  switch (s.status.Phase) {
    case ipc::Phase::LoggedOut:
      return {"Signed out", mutedColor};
    case ipc::Phase::Connecting:
      return {"Connecting", warnColor};
    case ipc::Phase::Connected:
      return {"Connected", okColor};
    default:
      return {"Disconnected", mutedColor};
  }
}

PillLook peerPill(const ipc::PeerStatus& p) {
  // Tested first, so the round-trip time and path of an offline peer are not shown.
  if (!p.Online) return {"Offline", mutedColor};
  // The cast cuts off the fraction: 12.9 ms reads "12 ms", and anything below one millisecond
  // reads "0 ms".
  std::string ms = fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(p.RTT).count());
  if (p.Path == "relay") return {ms + " · relay", warnColor};
  return {ms, okColor};
}

std::string mtuWarningText(const ipc::PeerStatus& p) {
  if (!p.MTUWarning) return {};
  // A path of 1280 with a largest packet of 1400 reads "the path fits 1280 of 1400 bytes".
  return fmt::format("Big packets may be lost: the path fits {} of {} bytes", p.MTUWarning->PathMTU,
                     p.MTUWarning->Largest);
}

std::vector<PlayerEntry> playerEntries(const ipc::Status& st) {
  std::vector<PlayerEntry> out;
  out.reserve(st.Peers.size() + 1);
  // The own entry has a fixed pill in place of a round-trip time, and no warning.
  out.push_back({st.Name, st.User, st.OverlayIP, {"You", accentColor}, {}});
  for (const ipc::PeerStatus& p : st.Peers) out.push_back({p.Name, p.User, p.OverlayIP, peerPill(p), mtuWarningText(p)});
  return out;
}

std::string profileLine(const ipc::Status& st) {
  // Without an address the separator is left out as well, so the line does not end in a dangling
  // dot.
  if (st.OverlayIP.empty()) return st.User;
  return st.User + "  ·  " + st.OverlayIP;
}

std::string playerLine(const PlayerEntry& e) { return e.user + "  ·  " + e.overlayIP; }

std::string copyLabel(double now, double copiedAt) {
  // The end is exclusive: copied at 10.0, the label is "Copied!" at 11.9 and "Copy code" from 12.0
  // on, which is the moment the redraw is asked for.
  return copiedAt > 0 && now - copiedAt < kCopiedSeconds ? "Copied!" : "Copy code";
}

StatusBarLook statusBarLook(const Snapshot& s) {
  StatusBarLook look;
  look.dismissable = !s.notice.empty();
  // A notice hides the service's own error. Once the notice is gone, the error shows again if the
  // status still carries one, this time without a dismiss button.
  look.message = capitalize(look.dismissable ? s.notice : s.status.Error);
  look.busy = s.busy;
  if (s.busy.empty() && s.status.Phase == ipc::Phase::Connected && s.status.Room) {
    look.broadcasts = fmt::format("{} LAN broadcasts relayed", s.status.BroadcastsForwarded);
  }
  return look;
}

Widget UI::statusBar(const Snapshot& s) {
  StatusBarLook look = statusBarLook(s);
  std::vector<FlexChild> items;
  if (!look.message.empty()) {
    std::vector<FlexChild> line;
    line.push_back(flexed(1, label(*th, errColor, std::move(look.message), 13)));
    // A background of 0 is fully transparent, which also turns off the button's hover and press
    // tint.
    if (look.dismissable) line.push_back(rigid(buttonStyled(*th, dismissNote, 0, errColor, "\u2715", {4, 4})));
    Widget box = background(filled(8, alpha(errColor, 34)), inset(10, 8, 10, 12, row(std::move(line), Align::Middle)));
    items.push_back(rigid(expandWidth(std::move(box))));
    items.push_back(rigid(vspace(8)));
  }
  if (!look.busy.empty()) {
    items.push_back(rigid(row({rigid(loader(*th, 14)), rigid(hspace(8)), rigid(label(*th, mutedColor, look.busy, 13))},
                              Align::Middle)));
  } else if (!look.broadcasts.empty()) {
    items.push_back(rigid(label(*th, mutedColor, std::move(look.broadcasts), 12)));
  }
  // Returns before the inset is added, so an empty bar takes no height at all, not even its
  // padding.
  if (items.empty()) return vspace(0);
  return inset(8, 16, 14, 16, column(std::move(items)));
}

}  // namespace tovek::ui
