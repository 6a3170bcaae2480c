/*
 * Copies the text in one pass over the input, so an "&" that it inserts is never itself escaped
 * again.
 */
#include "agent/internal/install/xml_escape.h"

namespace install {

std::string xmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace install
