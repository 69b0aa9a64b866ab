// Layout and widgets on ImGui's draw lists. Interactive widgets register an ImGui item at the
// position they are drawn, so they are only submitted when not measuring.
#include "tovek/widgets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

#include "tovek/text.h"

namespace tovek::ui {
namespace {

ImVec2 operator+(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }
ImVec2 operator-(ImVec2 a, ImVec2 b) { return {a.x - b.x, a.y - b.y}; }
ImVec2 vmax(ImVec2 a, ImVec2 b) { return {std::max(a.x, b.x), std::max(a.y, b.y)}; }

// When lo is above hi, lo wins: clampf(5, 10, 3) gives 10.
float clampf(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

// The spans point into the string given to layoutText, so they are valid only while that string
// lives unchanged. widths runs parallel to spans; width is the widest line.
struct Lines {
  std::vector<std::pair<const char*, const char*>> spans;
  std::vector<float> widths;
  float width = 0;
  float height = 0;
};

// Breaks text into lines at the wrap width (word boundaries, hard line breaks kept).
Lines layoutText(ImFont* font, float px, const std::string& text, float wrap) {
  Lines out;
  const char* s = text.data();
  const char* end = s + text.size();
  float scale = px / font->FontSize;
  // The body runs at least once, so an empty text still gives one empty line and an empty label
  // keeps its line height.
  do {
    const char* lineEnd = s;
    if (wrap > 0) {
      lineEnd = font->CalcWordWrapPositionA(scale, s, end, wrap);
      if (lineEnd == s && s < end) ++lineEnd;  // always make progress
    } else {
      // With no wrap width the candidate line is the whole rest of the text; only the newline
      // search below then ends a line.
      lineEnd = end;
    }
    const char* nl = static_cast<const char*>(memchr(s, '\n', static_cast<size_t>(lineEnd - s)));
    if (nl) lineEnd = nl;
    float w = font->CalcTextSizeA(px, FLT_MAX, 0, s, lineEnd).x;
    out.spans.emplace_back(s, lineEnd);
    out.widths.push_back(w);
    out.width = std::max(out.width, w);
    s = lineEnd;
    // Steps over the newline that ended the line. "a\n\nb" gives three lines, the middle one
    // empty, while the newline at the end of "a\n" adds none.
    if (s < end && *s == '\n') ++s;
    while (s < end && *s == ' ' && !nl) ++s;  // a wrapped line does not start with blanks
  } while (s < end);
  out.height = static_cast<float>(out.spans.size()) * px * (font->Ascent - font->Descent) / font->FontSize;
  return out;
}

// ImGui's Descent is negative, so the subtraction adds it to the ascent. layoutText uses the same
// formula for its total height; the two must agree, or drawn lines drift from the measured size.
float lineHeight(ImFont* font, float px) { return px * (font->Ascent - font->Descent) / font->FontSize; }

}  // namespace

// --- Gtx --------------------------------------------------------------------------------------

ImVec2 Gtx::constrain(ImVec2 s) const {
  // The minimum wins over a smaller maximum, so the result never falls below min.
  return {clampf(s.x, min.x, std::max(min.x, max.x)), clampf(s.y, min.y, std::max(min.y, max.y))};
}

// The offset is relative to this context's position. A negative maximum becomes zero and the
// minimum is lowered to the maximum, so callers may subtract padding without checking: 20 px less
// 32 px of padding gives 0, not -12.
Gtx Gtx::child(ImVec2 off, ImVec2 cmin, ImVec2 cmax) const {
  Gtx g = *this;
  g.pos = pos + off;
  g.min = cmin;
  g.max = vmax(cmax, ImVec2{0, 0});
  g.min = {std::min(g.min.x, g.max.x), std::min(g.min.y, g.max.y)};
  return g;
}

// Every widget obeys this flag: it returns the size it would take, and neither draws nor registers
// an ImGui item. child() copies the flag, so it reaches the whole subtree.
Gtx Gtx::measure() const {
  Gtx g = *this;
  g.measuring = true;
  return g;
}

void Gtx::redrawAfter(double seconds) const {
  // Keeps the earliest of the requests: with now at 10, a spinner asking for 0.05 and a label
  // asking for 2 leave 10.05. Measuring passes are ignored, since they show nothing.
  if (measuring || !wakeAt) return;
  *wakeAt = std::min(*wakeAt, now + seconds);
}

// --- Containers -------------------------------------------------------------------------------

namespace {

// One flex pass on either axis. `horizontal` picks the main axis.
ImVec2 flex(const Gtx& gtx, const std::vector<FlexChild>& children, Align cross, bool horizontal) {
  auto main = [&](ImVec2 v) -> float& { return horizontal ? v.x : v.y; };
  (void)main;
  auto mainOf = [&](ImVec2 v) { return horizontal ? v.x : v.y; };
  auto crossOf = [&](ImVec2 v) { return horizontal ? v.y : v.x; };
  auto make = [&](float m, float c) { return horizontal ? ImVec2{m, c} : ImVec2{c, m}; };

  const float mainMax = mainOf(gtx.max);
  const float crossMax = crossOf(gtx.max);
  const float crossMin = crossOf(gtx.min);
  size_t n = children.size();
  std::vector<ImVec2> sizes(n), cmins(n), cmaxs(n);
  float used = 0, weights = 0;
  Gtx m = gtx.measure();
  for (size_t i = 0; i < n; ++i) {
    // A weight of zero or less makes the child rigid. Flexed children are only counted here,
    // because their share depends on what all the rigid ones use.
    if (children[i].weight > 0) {
      weights += children[i].weight;
      continue;
    }
    // A zero minimum lets the child take its natural size. On the cross axis this holds for flexed
    // children too, so a child that should fill a column's width needs expandWidth.
    cmins[i] = make(0, 0);
    // Each rigid child is offered what the earlier ones left. In a space that is too small the
    // later children shrink first, down to zero.
    cmaxs[i] = make(std::max(0.f, mainMax - used), crossMax);
    sizes[i] = children[i].w(m.child({}, cmins[i], cmaxs[i]));
    used += mainOf(sizes[i]);
  }
  // Fixed before the second loop, although used keeps growing there, so that shares do not depend
  // on the order of the children.
  float free = std::max(0.f, mainMax - used);
  for (size_t i = 0; i < n; ++i) {
    if (children[i].weight <= 0) continue;
    // Rounded down to whole pixels: 100 free pixels over three children of weight 1 give 33 each,
    // and one stays unused. weights cannot be zero here, as this child has added its own.
    float share = std::floor(free * children[i].weight / weights);
    // The share is both minimum and maximum, so the child has to fill it and does not just stay
    // below it.
    cmins[i] = make(share, 0);
    cmaxs[i] = make(share, crossMax);
    sizes[i] = children[i].w(m.child({}, cmins[i], cmaxs[i]));
    used += mainOf(sizes[i]);
  }
  float crossSize = crossMin;
  for (auto& s : sizes) crossSize = std::max(crossSize, crossOf(s));
  // As thick as the thickest child, but within the limits given; the minimum wins if they
  // conflict.
  crossSize = std::min(crossSize, std::max(crossMin, crossMax));
  // The drawing pass repeats each child with the limits it was measured with, so it comes out at
  // the size the positions were computed from. A child therefore has to return the same size both
  // times it is called in a frame.
  if (!gtx.measuring) {
    float at = 0;
    for (size_t i = 0; i < n; ++i) {
      float c = 0;
      // A child 25 high in a row 40 high is moved down 7, rounded to a whole pixel. Align::Start
      // keeps the offset at 0.
      if (cross == Align::Middle) c = std::floor((crossSize - crossOf(sizes[i])) / 2);
      if (cross == Align::End) c = crossSize - crossOf(sizes[i]);
      children[i].w(gtx.child(make(at, c), cmins[i], cmaxs[i]));
      at += mainOf(sizes[i]);
    }
  }
  return gtx.constrain(make(used, crossSize));
}

}  // namespace

Widget column(std::vector<FlexChild> children, Align cross) {
  return [children = std::move(children), cross](const Gtx& gtx) { return flex(gtx, children, cross, false); };
}

Widget row(std::vector<FlexChild> children, Align cross) {
  return [children = std::move(children), cross](const Gtx& gtx) { return flex(gtx, children, cross, true); };
}

Widget inset(float top, float right, float bottom, float left, Widget w) {
  return [=, w = std::move(w)](const Gtx& gtx) {
    ImVec2 tl{gtx.dp(left), gtx.dp(top)};
    ImVec2 extra{gtx.dp(left + right), gtx.dp(top + bottom)};
    // The minimum shrinks by the padding as well, so a stretched inset still stretches its
    // content. With 16 on the left and right at scale 1, a width of 200 leaves 168 for the
    // content.
    ImVec2 s = w(gtx.child(tl, vmax(gtx.min - extra, {0, 0}), gtx.max - extra));
    return gtx.constrain(s + extra);
  };
}

Widget inset(float all, Widget w) { return inset(all, all, all, all, std::move(w)); }

// Takes all the space it is offered, whatever the content's size. The content is measured without
// a minimum, otherwise a stretched parent would stretch it too and leave nothing to centre.
Widget center(Widget w) {
  return [w = std::move(w)](const Gtx& gtx) {
    ImVec2 s = w(gtx.measure().child({}, {0, 0}, gtx.max));
    if (!gtx.measuring) {
      ImVec2 off{std::floor((gtx.max.x - s.x) / 2), std::floor((gtx.max.y - s.y) / 2)};
      // Content larger than the space starts at the top left corner; a negative offset would push
      // its beginning out of view.
      w(gtx.child(vmax(off, {0, 0}), {0, 0}, gtx.max));
    }
    return gtx.max;
  };
}

Widget maxWidth(float dp, Widget w) {
  return [dp, w = std::move(w)](const Gtx& gtx) {
    // Only ever lowers the maximum: a narrower parent keeps its own limit.
    ImVec2 mx{std::min(gtx.max.x, gtx.dp(dp)), gtx.max.y};
    return w(gtx.child({}, {std::min(gtx.min.x, mx.x), gtx.min.y}, mx));
  };
}

Widget expandWidth(Widget w) {
  // Raises the minimum width to the maximum. It works only on widgets that respect the minimum;
  // dot, avatar and the spacers return their own size regardless.
  return [w = std::move(w)](const Gtx& gtx) { return w(gtx.child({}, {gtx.max.x, gtx.min.y}, gtx.max)); };
}

// The background needs the content's size but must lie under it, so the content is measured first
// and drawn last. The background gets that size as both minimum and maximum, which is why card and
// filled simply read gtx.min.
Widget background(Widget bg, Widget content) {
  return [bg = std::move(bg), content = std::move(content)](const Gtx& gtx) {
    ImVec2 s = content(gtx.measure());
    if (!gtx.measuring) {
      bg(gtx.child({}, s, s));
      content(gtx);
    }
    return s;
  };
}

// --- Labels -----------------------------------------------------------------------------------

Label label(const Theme& th, ImU32 color, std::string text, float size) {
  // Keeps a pointer to the theme, which has to outlive the label. The size is converted to pixels
  // only when the label is laid out.
  return Label{&th, Face::Regular, color, std::move(text), size, Align::Start};
}

Label bold(Label l) {
  // Monospace is kept when making a label bold, and mono keeps the weight, so bold(mono(l)) and
  // mono(bold(l)) both give MonoBold.
  l.face = (l.face == Face::Mono || l.face == Face::MonoBold) ? Face::MonoBold : Face::SemiBold;
  return l;
}

Label mono(Label l) {
  l.face = (l.face == Face::SemiBold || l.face == Face::Bold) ? Face::MonoBold : Face::Mono;
  return l;
}

Label aligned(Label l, Align a) {
  l.align = a;
  return l;
}

ImVec2 Label::operator()(const Gtx& gtx) const {
  float px = gtx.sp(size);
  ImFont* font = th->font(face, px);
  // The half pixel keeps a text on one line when its maximum is its own measured width, as in
  // buttonStyled and avatar, where rounding could otherwise wrap the last word. A maximum of 0
  // turns wrapping off.
  Lines lines = layoutText(font, px, text, gtx.max.x > 0 ? gtx.max.x + 0.5f : 0);
  ImVec2 s = gtx.constrain({std::ceil(lines.width), std::ceil(lines.height)});
  if (!gtx.measuring) {
    float lh = lineHeight(font, px);
    for (size_t i = 0; i < lines.spans.size(); ++i) {
      float x = 0;
      // Alignment works within the label's own width, so it shows only when a minimum width
      // stretches the label or when lines differ in length.
      if (align == Align::Middle) x = std::floor((s.x - lines.widths[i]) / 2);
      if (align == Align::End) x = s.x - lines.widths[i];
      gtx.dl->AddText(font, px, gtx.pos + ImVec2{x, lh * static_cast<float>(i)}, color, lines.spans[i].first,
                      lines.spans[i].second);
    }
  }
  return s;
}

// --- Buttons ----------------------------------------------------------------------------------

Widget buttonStyled(const Theme& th, Clickable& click, ImU32 bg, ImU32 fg, std::string text, ImVec2 padding) {
  Label l = bold(label(th, fg, std::move(text), kTextSize));
  return [&click, bg, l = std::move(l), padding](const Gtx& gtx) {
    ImVec2 pad{gtx.dp(padding.x), gtx.dp(padding.y)};
    // Measured with practically no limit, so a button's text does not wrap at the available width.
    ImVec2 ts = l(gtx.measure().child({}, {0, 0}, {1e6f, 1e6f}));
    ImVec2 s = gtx.constrain(ts + pad + pad);
    if (gtx.measuring) return s;
    ImGui::SetCursorScreenPos(gtx.pos);
    // The address of the click state is the button's identity. It stays the same when the text
    // changes, as from "Copy code" to "Copied!", and lets every button use the same item name.
    ImGui::PushID(&click);
    // ImGui does not accept an invisible button of zero size, hence at least one pixel each way.
    if (ImGui::InvisibleButton("button", {std::max(s.x, 1.f), std::max(s.y, 1.f)})) ++click.pending;
    click.hovered = ImGui::IsItemHovered();
    bool held = ImGui::IsItemActive();
    ImGui::PopID();
    gtx.dl->AddRectFilled(gtx.pos, gtx.pos + s, bg, gtx.dp(8));
    // A button with a transparent background gets no tint, so only its text shows.
    if ((click.hovered || held) && (bg & IM_COL32_A_MASK) != 0) {
      // Hover and press tint, as the toolkit's buttons do.
      gtx.dl->AddRectFilled(gtx.pos, gtx.pos + s, held ? IM_COL32(255, 255, 255, 40) : IM_COL32(255, 255, 255, 20),
                            gtx.dp(8));
    }
    // The text is centred in the final size, which can be larger than text plus padding when the
    // button is stretched.
    ImVec2 off{std::floor((s.x - ts.x) / 2), std::floor((s.y - ts.y) / 2)};
    l(gtx.child(off, {0, 0}, ts));
    return s;
  };
}

Widget button(const Theme& th, Clickable& click, ButtonKind kind, std::string text) {
  // The primary colours are the starting point and stay for any kind not tested below. A ghost
  // button has the card's colour, so on a card only its text stands out until it is hovered.
  ImU32 bg = accentColor, fg = whiteColor;
  if (kind == btnSecondary) bg = raisedColor, fg = textColor;
  if (kind == btnGhost) bg = cardColor, fg = mutedColor;
  return buttonStyled(th, click, bg, fg, std::move(text), {16, 10});
}

// --- Text fields ------------------------------------------------------------------------------

namespace {

size_t utf8Count(const char* s, size_t n) {
  size_t c = 0;
  // Counts the bytes that do not continue a UTF-8 character, which is one per character: "é" is
  // two bytes and counts once.
  for (size_t i = 0; i < n; ++i) c += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  return c;
}

// Lives on the stack of the textField call and is only used during that one InputText call.
struct EditCallbackData {
  Editor* editor;
  bool caretToEnd;
};

int editCallback(ImGuiInputTextCallbackData* d) {
  auto* cb = static_cast<EditCallbackData*>(d->UserData);
  Editor& e = *cb->editor;
  if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    // ImGui asks for room for a longer text. Resizing can move the string's storage, so Buf has to
    // be set afterwards, or ImGui would go on writing to the old memory.
    e.text.resize(static_cast<size_t>(d->BufTextLen));
    d->Buf = e.text.data();
    return 0;
  }
  // maxLen counts characters, not bytes; 0 means no limit.
  if (d->EventFlag == ImGuiInputTextFlags_CallbackEdit && e.maxLen > 0) {
    // Over the limit after typing or pasting: drop what was just put in front of the caret.
    size_t count = utf8Count(d->Buf, static_cast<size_t>(d->BufTextLen));
    // With a limit of 5, typing x after "ab" in "abcde" gives "abxcde" with the caret at 3; the x
    // is removed and the old text stays whole. DeleteChars moves the caret back, which lets the
    // loop go on after a longer paste.
    while (count > e.maxLen && d->CursorPos > 0) {
      int start = d->CursorPos - 1;
      while (start > 0 && (static_cast<unsigned char>(d->Buf[start]) & 0xC0) == 0x80) --start;
      d->DeleteChars(start, d->CursorPos - start);
      --count;
    }
    while (count > e.maxLen && d->BufTextLen > 0) {  // caret at the start: trim the end
      int start = d->BufTextLen - 1;
      while (start > 0 && (static_cast<unsigned char>(d->Buf[start]) & 0xC0) == 0x80) --start;
      d->DeleteChars(start, d->BufTextLen - start);
      --count;
    }
    return 0;
  }
  if (d->EventFlag == ImGuiInputTextFlags_CallbackAlways && cb->caretToEnd) {
    // Putting both ends of the selection at the caret leaves nothing selected, so typing adds to
    // the text and does not replace it.
    d->CursorPos = d->SelectionStart = d->SelectionEnd = d->BufTextLen;
  }
  return 0;
}

}  // namespace

// Reading clears the count: several Enters since the last call count as one, and a second call in
// the same frame returns false.
bool submitted(Editor& e) {
  bool s = e.submits > 0;
  e.submits = 0;
  return s;
}

// The editor and the theme are captured by reference and must outlive the widget. The editor holds
// all that lasts between frames: text, focus request and Enter count.
Widget textField(const Theme& th, Editor& editor, std::string hint, bool monospaced) {
  return [&th, &editor, hint = std::move(hint), monospaced](const Gtx& gtx) {
    float px = gtx.sp(kTextSize);
    ImFont* font = th.font(monospaced ? Face::Mono : Face::Regular, px);
    ImVec2 pad{gtx.dp(12), gtx.dp(10)};
    float h = std::ceil(px + 2 * pad.y);
    ImVec2 s = gtx.constrain({gtx.max.x, h});
    // Has to come before the first ImGui call, or each measuring pass would register the field
    // once more.
    if (gtx.measuring) return s;

    ImGui::PushFont(font);
    // The font's own size can differ from the size wanted, so the window scale makes up the
    // difference. It is set back to 1 below, as it applies to the whole window.
    ImGui::SetWindowFontScale(px / font->FontSize);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pad);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, gtx.dp(8));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, gtx.dp(1));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, fieldColor);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, fieldColor);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, fieldColor);
    ImGui::PushStyleColor(ImGuiCol_Border, borderColor);
    ImGui::PushStyleColor(ImGuiCol_Text, textColor);
    // ImGui draws the hint in the disabled text colour.
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, mutedColor);
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, alpha(accentColor, 96));
    ImGui::SetCursorScreenPos(gtx.pos);
    ImGui::SetNextItemWidth(s.x);
    EditCallbackData cb{&editor, false};
    if (editor.focusRequested) {
      ImGui::SetKeyboardFocusHere();
      // Cleared at once, so the focus is asked for once and the user can leave the field
      // afterwards.
      editor.focusRequested = false;
      cb.caretToEnd = true;
    }
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit |
                                ImGuiInputTextFlags_CallbackAlways;
    if (editor.submit) flags |= ImGuiInputTextFlags_EnterReturnsTrue;
    // The editor's address tells the fields apart, since they all share the name "##field".
    ImGui::PushID(&editor);
    if (editor.text.capacity() < 16) editor.text.reserve(16);
    // ImGui may write into the string's whole capacity plus the terminating zero. A longer text
    // goes through the resize branch of editCallback.
    bool entered = ImGui::InputTextWithHint("##field", hint.c_str(), editor.text.data(), editor.text.capacity() + 1,
                                            flags, editCallback, &cb);
    // ImGui edits the bytes in place; the string's length follows the terminating zero.
    editor.text.resize(strlen(editor.text.c_str()));
    // Only counted here; submitted() picks it up in a later frame.
    if (entered && editor.submit) ++editor.submits;
    ImGui::PopID();
    // The two counts must match the pushes above, seven colours and three style values; change
    // them together.
    ImGui::PopStyleColor(7);
    ImGui::PopStyleVar(3);
    ImGui::SetWindowFontScale(1);
    ImGui::PopFont();
    return s;
  };
}

// --- Shapes -----------------------------------------------------------------------------------

Widget card(Widget content) {
  auto bg = [](const Gtx& gtx) {
    ImVec2 s = gtx.min;
    if (!gtx.measuring) {
      // The border is a full rectangle with a smaller one on top, inset by 1 dp. The inner radius
      // is smaller by the same amount, 11 instead of 12, so the border keeps its width around the
      // corners.
      gtx.dl->AddRectFilled(gtx.pos, gtx.pos + s, borderColor, gtx.dp(12));
      float b = gtx.dp(1);
      gtx.dl->AddRectFilled(gtx.pos + ImVec2{b, b}, gtx.pos + s - ImVec2{b, b}, cardColor, gtx.dp(12) - b);
    }
    return s;
  };
  return background(bg, inset(16, std::move(content)));
}

Widget filled(float radius, ImU32 color) {
  return [radius, color](const Gtx& gtx) {
    ImVec2 s = gtx.min;
    if (!gtx.measuring) {
      // The radius is at most half the shorter side. The pill asks for 99, and at a height of 24
      // px gets 12, which makes its ends half circles.
      float r = std::min({gtx.dp(radius), s.x / 2, s.y / 2});
      gtx.dl->AddRectFilled(gtx.pos, gtx.pos + s, color, r);
    }
    return s;
  };
}

Widget dot(ImU32 color, float size) {
  return [color, size](const Gtx& gtx) {
    float d = gtx.dp(size);
    if (!gtx.measuring) gtx.dl->AddCircleFilled(gtx.pos + ImVec2{d / 2, d / 2}, d / 2, color, 24);
    return ImVec2{d, d};
  };
}

Widget pill(const Theme& th, ImU32 color, std::string text) {
  Widget content = inset(4, 10, 4, 10,
                         row({rigid(dot(color, 7)), rigid(hspace(6)),
                              rigid(bold(label(th, color, std::move(text), 12)))},
                             Align::Middle));
  // One colour serves for dot, text and, mostly transparent, the fill.
  return background(filled(99, alpha(color, 36)), std::move(content));
}

Widget avatar(const Theme& th, std::string name, float size) {
  // Colour and letter both depend on the name alone, so a player looks the same in the profile
  // card and in the list.
  ImU32 color = avatarColors[avatarColorIndex(name)];
  Label letter = bold(label(th, whiteColor, avatarInitial(name), size * 0.42f));
  return [color, letter = std::move(letter), size](const Gtx& gtx) {
    float d = gtx.dp(size);
    if (!gtx.measuring) {
      gtx.dl->AddCircleFilled(gtx.pos + ImVec2{d / 2, d / 2}, d / 2, color, 48);
      ImVec2 ts = letter(gtx.measure().child({}, {0, 0}, {1e6f, 1e6f}));
      // The letter is measured without limits and then centred on whole pixels. It does not affect
      // the returned size, which is always the circle's.
      letter(gtx.child({std::round((d - ts.x) / 2), std::round((d - ts.y) / 2)}, {0, 0}, ts));
    }
    return ImVec2{d, d};
  };
}

Widget icon(const Theme& th, float size) {
  return [&th, size](const Gtx& gtx) {
    float d = gtx.dp(size);
    if (!gtx.measuring) gtx.dl->AddImage(th.logo(), gtx.pos, gtx.pos + ImVec2{d, d});
    return ImVec2{d, d};
  };
}

Widget vspace(float size) {
  // Has no width, so it does not widen a column; it returns its size without regard to the limits.
  return [size](const Gtx& gtx) { return ImVec2{0, gtx.dp(size)}; };
}

Widget hspace(float size) {
  return [size](const Gtx& gtx) { return ImVec2{gtx.dp(size), 0}; };
}

Widget divider() {
  return [](const Gtx& gtx) {
    // At least one pixel, so the line does not vanish at a small scale. It takes the full width
    // offered, so in a row it has to be flexed.
    ImVec2 s{gtx.max.x, std::max(1.f, std::round(gtx.dp(1)))};
    if (!gtx.measuring) gtx.dl->AddRectFilled(gtx.pos, gtx.pos + s, borderColor);
    return s;
  };
}

Widget loader(const Theme& th, float size) {
  (void)th;
  return [size](const Gtx& gtx) {
    float d = gtx.dp(size);
    if (!gtx.measuring) {
      constexpr double kTurn = 1.2;  // seconds per revolution
      // The angle comes from the frame time alone, with no state to keep. At 3.0 seconds the
      // remainder is 0.6, half a turn, so the arc starts at pi.
      float t = static_cast<float>(std::fmod(gtx.now, kTurn) / kTurn);
      float start = t * 2 * std::numbers::pi_v<float>;
      float thick = std::max(1.5f, d / 10);
      ImVec2 c = gtx.pos + ImVec2{d / 2, d / 2};
      // Three quarters of a circle. Half the stroke width is taken off the radius, so the stroke
      // stays within the size returned.
      gtx.dl->PathArcTo(c, d / 2 - thick / 2, start, start + 1.5f * std::numbers::pi_v<float>, 32);
      gtx.dl->PathStroke(mutedColor, 0, thick);
      gtx.redrawAfter(1.0 / 20);  // smooth enough for an arc; each frame costs a full redraw
    }
    return ImVec2{d, d};
  };
}

// --- Lists ------------------------------------------------------------------------------------

Widget list(ListState& state, std::vector<Widget> items, float gap) {
  return [&state, items = std::move(items), gap](const Gtx& gtx) {
    // Takes all the height offered, not that of its items, so it belongs where the height is
    // bounded, as in a flexed child.
    ImVec2 s = gtx.constrain(gtx.max);
    if (gtx.measuring) return s;
    ImGui::SetCursorScreenPos(gtx.pos);
    // ImGui keeps the scroll position under this identity, so the same state object has to be
    // passed each frame.
    ImGui::PushID(&state);
    // The list is a child window of its own, so it clips and scrolls its items.
    ImGui::BeginChild("list", {std::max(s.x, 1.f), std::max(s.y, 1.f)}, false, ImGuiWindowFlags_NoBackground);
    const ImVec2 origin = ImGui::GetCursorScreenPos();  // already moved by the scroll offset
    // The width left beside the scroll bar, when there is one, so rows do not run under it.
    const float width = ImGui::GetContentRegionAvail().x;
    const float top = ImGui::GetWindowPos().y, bottom = top + s.y;
    Gtx g = gtx;
    // Items have to draw into the child window's own list; the outer one would not clip them to
    // the child window.
    g.dl = ImGui::GetWindowDrawList();
    float y = 0;
    for (const Widget& item : items) {
      // child() adds gtx.pos again, so it is subtracted from the origin here. The height is
      // practically unlimited, so each row takes what it needs.
      Gtx at = g.child({origin.x - gtx.pos.x, origin.y - gtx.pos.y + y}, {width, 0}, {width, 1e6f});
      float h = item(at.measure()).y;
      // Rows outside the visible part are measured for the total height but not drawn, and their
      // ImGui items are not submitted.
      if (at.pos.y < bottom && at.pos.y + h > top) item(at);
      y += h + gtx.dp(gap);
    }
    // Drawn items can move the cursor, so it goes back to the origin before the total height is
    // reported from there.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy({1, y});  // tells the child how far it scrolls
    ImGui::EndChild();
    ImGui::PopID();
    // The scroll bar follows the content height of the previous frame: one more frame settles it.
    if (y != state.contentHeight) {
      // Redraws are asked for only when the height has changed; without the test a list on screen
      // would ask for another frame every time.
      state.contentHeight = y;
      gtx.redrawAfter(0);
    }
    return s;
  };
}

}  // namespace tovek::ui
