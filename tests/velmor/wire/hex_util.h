// Test helper: bytes from hex text with optional blanks ("0A 2A 00 07").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::velmor::wire::testutil {

inline std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace tovek::velmor::wire::testutil
