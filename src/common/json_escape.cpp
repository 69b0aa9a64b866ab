/*
 * Escapes finished JSON text in two passes: the first measures the growth and returns text with
 * nothing to escape as it is, the second builds the escaped copy.
 */
#include "common/json_escape.h"

namespace tovek {

std::string EscapeJSONForHTML(std::string s) {
  size_t extra = 0;
  for (char c : s) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  bool hasSep = s.find("\xE2\x80\xA8") != std::string::npos || s.find("\xE2\x80\xA9") != std::string::npos;
  if (extra == 0 && !hasSep) return s;
  std::string out;
  out.reserve(s.size() + extra + (hasSep ? 16 : 0));
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tovek
