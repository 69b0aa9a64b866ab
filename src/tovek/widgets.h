// Layout and widgets of the tovek window, on Dear ImGui.
//
// A `Widget` is a function of a layout context `Gtx`: it reports the size it takes within the
// context's constraints and, unless the context is only measuring, draws itself at `gtx.pos`.
// Containers measure their children first and then draw them where they belong, so rows can
// centre items vertically and hand the free width to a flexed child. Sizes are in dp and text in
// sp; `gtx.dp`/`gtx.sp` turn them into pixels with the window's content scale.
//
// Everything here runs on the window thread, inside an ImGui frame. Interactive widgets (buttons,
// text fields) take their ImGui identity from the address of their `Clickable` or `Editor`,
// which therefore must live as long as the window (they are fields of `UI`).
#pragma once

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "tovek/theme.h"

namespace tovek::ui {

struct Gtx {
  ImDrawList* dl = nullptr;
  ImVec2 pos{};  // top-left corner, screen pixels
  ImVec2 min{};  // constraints, pixels
  ImVec2 max{};
  float scale = 1;  // pixels per dp (and per sp)
  double now = 0;   // frame time, seconds
  bool measuring = false;
  double* wakeAt = nullptr;  // earliest time a timed widget wants the next frame; may be null
  bool escape = false;       // Escape was pressed since the last frame

  float dp(float v) const { return v * scale; }
  float sp(float v) const { return v * scale; }
  ImVec2 constrain(ImVec2 s) const;
  // A child context at pos + off with the given constraints; measuring stays as it is.
  Gtx child(ImVec2 off, ImVec2 cmin, ImVec2 cmax) const;
  Gtx measure() const;
  // Asks for a frame `seconds` from now (timed labels, spinners).
  void redrawAfter(double seconds) const;
};

using Widget = std::function<ImVec2(const Gtx&)>;

// --- Containers -------------------------------------------------------------------------------

enum class Align { Start, Middle, End };

struct FlexChild {
  float weight = 0;  // 0: rigid (own size); else a share of the space the rigid children leave
  Widget w;
};
inline FlexChild rigid(Widget w) { return {0, std::move(w)}; }
inline FlexChild flexed(float weight, Widget w) { return {weight, std::move(w)}; }

// Children top to bottom; `cross` places them horizontally.
Widget column(std::vector<FlexChild> children, Align cross = Align::Start);
// Children left to right; `cross` places them vertically.
Widget row(std::vector<FlexChild> children, Align cross = Align::Middle);
// Space around a widget, in dp.
Widget inset(float top, float right, float bottom, float left, Widget w);
Widget inset(float all, Widget w);
// The widget centred in all the space available; takes all of it.
Widget center(Widget w);
// Limits the width to `dp`.
Widget maxWidth(float dp, Widget w);
// Makes the widget at least as wide as the space available.
Widget expandWidth(Widget w);
// Draws `bg` over the whole area that `content` takes, then `content` on top.
Widget background(Widget bg, Widget content);

// --- Widgets ----------------------------------------------------------------------------------

// A text label. Wraps at the available width; `align` places its lines in the width it takes.
struct Label {
  const Theme* th = nullptr;
  Face face = Face::Regular;
  ImU32 color = textColor;
  std::string text;
  float size = kTextSize;  // sp
  Align align = Align::Start;

  ImVec2 operator()(const Gtx& gtx) const;
};

Label label(const Theme& th, ImU32 color, std::string text, float size);
// The same label at semi-bold weight (one step below bold).
Label bold(Label l);
// The same label in the monospaced face (semi-bold stays heavy).
Label mono(Label l);
Label aligned(Label l, Align a);

// Click state of one button. `clicked` reports the clicks since the last call and forgets them.
struct Clickable {
  int pending = 0;
  bool hovered = false;
  bool clicked() {
    bool c = pending > 0;
    pending = 0;
    return c;
  }
};

enum ButtonKind { btnPrimary = 0, btnSecondary = 1, btnGhost = 2 };

// Text 14 sp semi-bold, corner radius 8, padding 10 top and bottom and 16 at the sides.
Widget button(const Theme& th, Clickable& click, ButtonKind kind, std::string text);
// The same shape with explicit colours and padding (dp), for buttons off the three kinds.
Widget buttonStyled(const Theme& th, Clickable& click, ImU32 bg, ImU32 fg, std::string text, ImVec2 padding);

// A single-line text editor's state.
struct Editor {
  std::string text;
  size_t maxLen = 0;  // in characters; 0: no limit
  bool submit = true;  // Enter submits
  int submits = 0;     // Enter presses not yet taken by `submitted`
  bool focusRequested = false;

  void setText(std::string t) { text = std::move(t); }
  // Gives the editor keyboard focus on the next frame with the caret at the end.
  void focus() { focusRequested = true; }
};

// True when Enter was pressed in the editor since the last call; forgets those presses.
bool submitted(Editor& e);

// A single-line input that takes the available width.
Widget textField(const Theme& th, Editor& editor, std::string hint, bool monospaced);
// Border 1 in borderColor, radius 12, cardColor fill, padding 16 around the content.
Widget card(Widget content);
// A rounded rectangle over the whole area given (use with `background`); the radius is at most
// half the width and half the height.
Widget filled(float radius, ImU32 color);
// A status badge: tinted rounded background, a dot and the text at 12 sp semi-bold.
Widget pill(const Theme& th, ImU32 color, std::string text);
Widget dot(ImU32 color, float size);
Widget avatar(const Theme& th, std::string name, float size);
Widget icon(const Theme& th, float size);
Widget vspace(float size);
Widget hspace(float size);
Widget divider();
// A spinning arc in mutedColor, a square of `size`; keeps frames coming while it is drawn.
Widget loader(const Theme& th, float size);

// Scroll state of a vertical list; lives as long as the window (its address names the list).
struct ListState {
  float contentHeight = 0;  // of the last frame drawn
};

// A vertically scrolling list of `items`, each followed by `gap` dp, taking all the space given.
// The scroll bar appears when the items do not fit; the mouse wheel scrolls. Items outside the
// visible part are measured but not drawn.
Widget list(ListState& state, std::vector<Widget> items, float gap);

}  // namespace tovek::ui
