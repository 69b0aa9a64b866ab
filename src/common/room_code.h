// Room codes and the engine group of a room.
//
// A room code is eight characters of a 31-letter alphabet without look-alikes (no I, L, O, 0, 1),
// written as two groups of four joined by "-": K7QM-X2PA. Users type codes by hand, so the
// normaliser forgives case, blanks and a missing dash. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovek {

inline constexpr std::string_view kRoomCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// The canonical form "XXXX-XXXX" of a typed room code, or "" when the text is no room code.
// Letters are upper-cased (Unicode simple case mapping, so "ſ" counts as "S"); "-" and blanks are
// skipped; any other character, or a count other than eight, makes the text invalid.
std::string NormalizeRoomCode(std::string_view text);

// The engine firewall group admitted for a room: "room-" followed by the code.
std::string RoomGroup(std::string_view code);

}  // namespace tovek
