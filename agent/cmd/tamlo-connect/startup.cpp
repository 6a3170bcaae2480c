/*
 * Runs the application under the shell that suits the machine and formats the line that reports
 * why it stopped. run() gives runApplication a callback that receives the logger and the headless
 * decision, which may differ from the flag, and picks the desktop or the headless shell from it.
 */
#include "agent/cmd/tamlo-connect/startup.h"

#include <ctime>

#include "agent/cmd/tamlo-connect/application.h"
#include "agent/cmd/tamlo-connect/desktop_shell.h"
#include "agent/cmd/tamlo-connect/headless_shell.h"
#include "agent/internal/base/netaddr.h"
#include "agent/internal/base/strings.h"

namespace tamlo {

namespace {

bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    // Besides space, '=' and '"', this catches control characters, DEL and bytes from 0x80 up, so
    // UTF-8 text beyond ASCII is quoted too: "disk full" gets quotes, "timeout" stays bare.
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7F) return true;
  }
  return false;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const auto address = base::parseIP(host);
  return address && address->isLoopback();
}

std::string stopRecord(const base::Error& error) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  const std::string& text = error.message();
  return std::string(stamp) + " ERROR Quorin Rededez stopped error=" + (needsQuoting(text) ? base::quote(text) : text) +
         "\n";
}

base::Status run(const Flags& flags) {
  return runApplication(flags, [&flags](std::shared_ptr<connectlog::Logger> logger, bool headless) {
    if (!headless) return desktopShell(std::move(logger));
    // The flag did not ask for this mode, so the log tells the user why no window appears.
    if (!flags.headless) logger->info("Quorin Rededez found no display; running without its desktop interface");
    return headlessShell(std::move(logger));
  });
}

}  // namespace tamlo
