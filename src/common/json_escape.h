// JSON text that is safe to embed in HTML and to show in log viewers.
#pragma once

#include <string>

namespace tovek {

// Escapes '<', '>', '&', U+2028 and U+2029 in finished JSON text as \u sequences. These only
// ever occur inside JSON strings, so the result is still the same JSON value.
std::string EscapeJSONForHTML(std::string json);

}  // namespace tovek
