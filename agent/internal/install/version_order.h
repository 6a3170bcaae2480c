#pragma once

#include <string_view>

namespace install {

// True when the build version `candidate` is later than `current`. A version starts with 14 digits
// (year, month, day, hour, minute, second) or 8 (the date alone, taken as midnight), followed by
// nothing or by "-" and anything; only those digits are compared, so two builds of the same second
// are never newer than each other. Any other text on either side means "not newer".
bool isNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace install
