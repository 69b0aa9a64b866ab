// What the window draws each frame, from one snapshot of the shared state: the top bar, one of
// the three top-level views (service down, signed out, main), and the status bar. Window thread.
#include <fmt/format.h>

#include "tovek/sign_in_flow.h"
#include "tovek/text.h"
#include "tovek/ui.h"

namespace tovek::ui {

void UI::layout(const Gtx& gtx) {
  Snapshot s = snapshot();
  if (!serverSet && !s.status.ServerURL.empty()) {
    server.setText(s.status.ServerURL);
    serverSet = true;
  }
  handleEvents(gtx, s);
  if (!gtx.measuring) gtx.dl->AddRectFilled(gtx.pos, {gtx.pos.x + gtx.max.x, gtx.pos.y + gtx.max.y}, bgColor);

  Widget content;
  if (s.daemonErr) {
    content = serviceDown(s);
  } else if (s.status.Phase == ipc::Phase::LoggedOut) {
    content = signInScreen(s);
  } else {
    content = mainScreen(s);
  }
  column({rigid(topBar(s)), flexed(1, inset(16, 16, 0, 16, std::move(content))), rigid(statusBar(s))})(gtx);
}

void UI::handleEvents(const Gtx&, const Snapshot& s) {
  if (signIn.clicked() || submitted(server)) {
    Do("Waiting for sign-in in your browser…",
       [this, url = trimServerURL(server.text)](const Context& ctx) { return signInFlow(ctx, client_, url); });
  }
  if (signOut.clicked()) {
    editingName = false;
    Do("Signing out…", [this](const Context& ctx) { return client_.Logout(ctx); });
  }
  if (toggle.clicked()) {
    if (s.status.Phase == ipc::Phase::Connected) {
      Do("Disconnecting…", [this](const Context& ctx) { return client_.Disconnect(ctx); });
    } else {
      Do("Connecting…", [this](const Context& ctx) { return client_.Connect(ctx); });
    }
  }
  if (dismissNote.clicked()) dismissNotice();
}

Widget UI::topBar(const Snapshot& s) {
  ImU32 color = mutedColor;
  std::string text = "Disconnected";
  if (s.daemonErr) {
    text = "Starting", color = warnColor;
  } else if (s.status.Phase == ipc::Phase::LoggedOut) {
    text = "Signed out", color = mutedColor;
  } else if (s.status.Phase == ipc::Phase::Connecting) {
    text = "Connecting", color = warnColor;
  } else if (s.status.Phase == ipc::Phase::Connected) {
    text = "Connected", color = okColor;
  }
  Widget bar = inset(14, 16, 14, 16,
                     row({rigid(icon(*th, 26)), rigid(hspace(10)), flexed(1, bold(label(*th, textColor, "tovek", 18))),
                          rigid(pill(*th, color, text))},
                         Align::Middle));
  return column({rigid(std::move(bar)), rigid(divider())});
}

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
  return center(maxWidth(
      360, column({rigid(icon(*th, 64)), rigid(vspace(18)),
                   rigid(bold(label(*th, textColor, "Welcome to tovek", 22))), rigid(vspace(6)),
                   rigid(aligned(label(*th, mutedColor, "Sign in to play LAN games with your friends.", 14),
                                 Align::Middle)),
                   rigid(vspace(28)), rigid(expandWidth(std::move(form)))},
                  Align::Middle)));
}

Widget UI::mainScreen(const Snapshot& s) {
  const ipc::Status& st = s.status;
  std::string second = st.User;
  if (!st.OverlayIP.empty()) second += "  ·  " + st.OverlayIP;
  Widget who = row({rigid(avatar(*th, st.Name, 42)), rigid(hspace(12)),
                    flexed(1, column({rigid(bold(label(*th, textColor, st.Name, 16))), rigid(vspace(2)),
                                      rigid(label(*th, mutedColor, second, 12))}))},
                   Align::Middle);
  Widget actions = row({rigid(button(*th, toggle, btnSecondary,
                                     st.Phase == ipc::Phase::Connected ? "Disconnect" : "Connect")),
                        rigid(hspace(8)), rigid(button(*th, signOut, btnGhost, "Sign out"))});
  Widget profile = card(column({rigid(std::move(who)), rigid(vspace(14)), rigid(std::move(actions))}));

  Widget room;
  if (st.Room) {
    room = card(column({rigid(bold(label(*th, mutedColor, "ROOM", 11))), rigid(vspace(2)),
                        rigid(bold(label(*th, textColor, st.Room->Name, 18))), rigid(vspace(10)),
                        rigid(bold(mono(label(*th, accentColor, st.Room->Code, 26))))}));
  } else {
    room = card(column({rigid(bold(label(*th, textColor, "No room", 15))), rigid(vspace(2)),
                        rigid(label(*th, mutedColor, "Only players in the same room can see and reach you.", 12))}));
  }
  return column({rigid(expandWidth(std::move(profile))), rigid(vspace(12)), rigid(expandWidth(std::move(room)))});
}

Widget UI::statusBar(const Snapshot& s) {
  std::vector<FlexChild> items;
  const bool isNotice = !s.notice.empty();
  const std::string& message = isNotice ? s.notice : s.status.Error;
  if (!message.empty()) {
    std::vector<FlexChild> line;
    line.push_back(flexed(1, label(*th, errColor, capitalize(message), 13)));
    if (isNotice) line.push_back(rigid(buttonStyled(*th, dismissNote, 0, errColor, "\u2715", {4, 4})));
    Widget box = background(filled(8, alpha(errColor, 34)), inset(10, 8, 10, 12, row(std::move(line), Align::Middle)));
    items.push_back(rigid(expandWidth(std::move(box))));
    items.push_back(rigid(vspace(8)));
  }
  if (!s.busy.empty()) {
    items.push_back(rigid(row({rigid(loader(*th, 14)), rigid(hspace(8)), rigid(label(*th, mutedColor, s.busy, 13))},
                              Align::Middle)));
  } else if (s.status.Phase == ipc::Phase::Connected && s.status.Room) {
    items.push_back(
        rigid(label(*th, mutedColor, fmt::format("{} LAN broadcasts relayed", s.status.BroadcastsForwarded), 12)));
  }
  if (items.empty()) return vspace(0);
  return inset(8, 16, 14, 16, column(std::move(items)));
}

}  // namespace tovek::ui
