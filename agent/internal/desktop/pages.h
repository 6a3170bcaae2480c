#pragma once

// The pages of the application's windows, compiled into the program.

#include <string_view>

namespace desktop {

extern const std::string_view kMainPageHtml;
extern const std::string_view kDetailPageHtml;

}  // namespace desktop
