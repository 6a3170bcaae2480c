#pragma once

// The tray icon: the product's mark in white on a coloured disc, a 32 by 32 PNG with alpha drawn
// at build time (icon/tray_icon_generator.cpp) and compiled in. The indicator takes an icon by
// path, so the bytes go to a file at start.

#include <cstdint>
#include <span>
#include <string>

#include "agent/internal/base/error.h"

namespace desktop {

std::span<const std::uint8_t> trayIconPng();

// Writes the icon to "<folder>/tamlo-connect/tray-icon.png", replacing an older one whole, and
// returns that path. The folder is the user's own (runtime or cache folder): it is made private.
base::Result<std::string> writeTrayIcon(const std::string& folder);

}  // namespace desktop
