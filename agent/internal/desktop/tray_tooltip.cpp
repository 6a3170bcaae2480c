/*
 * Counts the transfers whose state is in the active set, words that count as the tray's tooltip,
 * and repeats this on a timer until a signal closes.
 */
#include "agent/internal/desktop/tray_tooltip.h"

#include <algorithm>

#include <fmt/format.h>

namespace desktop {

std::string trayTooltip(const std::vector<connectbridge::TransferSummary>& transfers) {
  const auto active = std::ranges::count_if(transfers, [](const connectbridge::TransferSummary& row) {
    return std::ranges::find(activeTransferStates, row.state) != std::ranges::end(activeTransferStates);
  });
  if (active == 0) return std::string(kTrayTooltipIdle);
  if (active == 1) return fmt::format("{} - 1 active transfer", kTrayTooltipIdle);
  return fmt::format("{} - {} active transfers", kTrayTooltipIdle, active);
}

// The wait is the loop's condition, so a signal that is already closed ends it before anything is
// listed or set.
void runTrayTooltipLoop(connectbridge::Engine& engine, const base::Signal& stop,
                        const std::function<void(const std::string&)>& setText, std::chrono::milliseconds interval) {
  while (!stop.waitFor(interval)) setText(trayTooltip(engine.ListTransfers()));
}

}  // namespace desktop
