#pragma once

#include <string>
#include <string_view>

namespace base {

// Without surrounding white space (blank, tab, newline, carriage return, vertical tab, form feed).
std::string_view trimSpace(std::string_view text);
bool isBlank(std::string_view text);
std::string toLowerASCII(std::string_view text);

// The text in double quotes with quotes, backslashes, control characters and bytes that are not
// valid UTF-8 escaped, the way error messages quote outside input.
std::string quote(std::string_view text);

}  // namespace base
