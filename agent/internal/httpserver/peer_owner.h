#pragma once
// Who is at the other end of an accepted loopback connection. Loopback TCP is shared by every
// user of the computer, so the owner of the connecting socket is the only sign of who is asking.

#include <sys/types.h>

#include "agent/internal/base/error.h"

namespace httpserver {

// False where this platform offers no way to learn a loopback peer's owner.
bool peerOwnerSupported();

// The user id that owns the socket at the other end of the accepted loopback TCP connection `fd`:
// asked of the kernel's socket diagnostics, with its socket tables in /proc as a fallback. A client
// that has already gone fails with Kind::ClosedConnection.
base::Result<uid_t> loopbackPeerOwner(int fd);

// Each way of asking on its own, so both can be checked.
base::Result<uid_t> peerOwnerFromSocketDiagnostics(int fd);
base::Result<uid_t> peerOwnerFromSocketTables(int fd);

}  // namespace httpserver
