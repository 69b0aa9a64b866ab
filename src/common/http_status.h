// The standard reason phrases of HTTP status codes, for status lines a server left without one
// and for error texts built from a bare status code.
#pragma once

#include <string_view>

namespace tovek {

// "Bad Gateway" for 502; "" for codes without a standard phrase.
std::string_view HttpReasonPhrase(long status);

}  // namespace tovek
