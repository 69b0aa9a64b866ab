// Text rules of the desktop app that need no window: avatar colour and initial, capitalising a
// message, trimming the server field. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovek::ui {

// 32-bit FNV-1a over the bytes of the name lower-cased (Unicode simple case mapping).
uint32_t avatarHash(std::string_view name);
// Index into avatarColors: avatarHash(name) % 8.
size_t avatarColorIndex(std::string_view name);
// The first letter or digit of the name as given, upper-cased, as UTF-8; "?" when there is none.
std::string avatarInitial(std::string_view name);
// The text with its first character upper-cased; empty stays empty.
std::string capitalize(std::string_view text);
// The server field's text as the sign-in uses it: white space trimmed at both ends, then every
// trailing "/" removed.
std::string trimServerURL(std::string_view text);

}  // namespace tovek::ui
