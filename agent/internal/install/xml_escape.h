#pragma once

#include <string>
#include <string_view>

namespace install {

// Text for an XML element's content or an attribute in double quotes: "&", "<" and ">" become
// "&amp;", "&lt;" and "&gt;"; nothing else changes.
std::string xmlEscape(std::string_view text);

}  // namespace install
