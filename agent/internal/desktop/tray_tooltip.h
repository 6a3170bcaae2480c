#pragma once

// The tray item's tooltip: the product's name and how many transfers are active, refreshed from
// the transfer list every 2 seconds.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/connectbridge/engine.h"

namespace desktop {

// The states the tooltip counts as active. Unlike the quit confirmation's in-flight states, an
// idle transfer counts.
inline constexpr std::string_view activeTransferStates[] = {"idle",     "queued",       "retrying",
                                                            "starting", "transferring", "paused"};

inline constexpr std::string_view kTrayTooltipIdle = "Quorin Rededez";
inline constexpr auto kTrayTooltipInterval = std::chrono::seconds(2);

// "Quorin Rededez", "Quorin Rededez - 1 active transfer" or "Quorin Rededez - N active transfers",
// counting rows (a batch of 40 files counts 40).
std::string trayTooltip(const std::vector<connectbridge::TransferSummary>& transfers);

// Every `interval` until `stop` closes: lists the transfers and hands the tooltip to `setText`.
// The first text comes one interval after the start.
void runTrayTooltipLoop(connectbridge::Engine& engine, const base::Signal& stop,
                        const std::function<void(const std::string&)>& setText,
                        std::chrono::milliseconds interval = kTrayTooltipInterval);

}  // namespace desktop
