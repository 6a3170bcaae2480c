#pragma once

#include <string_view>

namespace demoportal {

// page.html, compiled in (the file generated from it at build time defines it).
extern const std::string_view kPageHtml;

}  // namespace demoportal
