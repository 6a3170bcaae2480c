#pragma once
// The bridge serves only the user who runs it. Any local user can connect to a loopback port and
// claim any Origin, so a connection is admitted by the owner of the socket that opened it, before
// a byte of its request is read.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/connectlog/connectlog.h"

namespace connectbridge {

class LocalUserGate {
 public:
  using OwnerLookup = std::function<base::Result<uid_t>(int fd)>;

  // `owner` is the user served; `lookup` finds who opened a connection (the platform's own way
  // by default).
  LocalUserGate(std::shared_ptr<connectlog::Logger> logger, uid_t owner, OwnerLookup lookup = {});

  // True when the platform can tell who opens a connection; without that every connection is
  // admitted, and start-up says so in the log.
  bool enforced() const { return enforced_; }

  // True for a connection of the owner. Another user's connection is refused and logged at warn
  // once per user; one whose owner cannot be determined is refused too, and logged unless its client
  // has already hung up.
  bool admit(int fd);

 private:
  std::shared_ptr<connectlog::Logger> logger_;
  uid_t owner_;
  OwnerLookup lookup_;
  bool enforced_;
  std::mutex mu_;
  std::set<uid_t> reported_;        // guarded by mu_
  std::set<std::string> unknown_;   // guarded by mu_: failure texts already logged
};

}  // namespace connectbridge
