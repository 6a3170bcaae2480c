#pragma once

// The demo portal's web server: the page, the health answer that lets the application pair with
// the site, and the small API through which the page gets transfer credentials and the list of
// stored files from the reference storage agent.
//
//   GET  /               the page
//   GET  /sdk/NAME       a module of the tamlo-connect library the page runs on (sdk/js)
//   GET  /api/healthz    {"service":"tamlo-control-plane","status":"ok"}
//   GET  /api/config     {"bridge":"<the application's address>"}
//   POST /api/transfers  a CredentialRequest (application/json) -> the agent's session payload
//   GET  /api/files      the agent's stored files, {"files":[{"path","size","modifiedAt"}]}
//   GET  /downloads/NAME a file of the downloads folder, when one is set: the release artifacts of
//                        scripts/package, so the application can update itself from this site
//
// Failures answer {"error":"..."}: 400 for a refused request (the agent is not run), 415 for a
// body that is not JSON, 502 when the agent fails.

#include <functional>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/process.h"
#include "agent/internal/httpserver/message.h"
#include "tools/demo-portal/credential_request.h"

namespace demoportal {

// Runs the storage agent with the arguments that follow the program name.
using AgentRunner = std::function<base::ProcessRun(const std::vector<std::string>& arguments)>;

struct PortalOptions {
  AgentSetup agent;
  std::string bridgeOrigin;     // where the page reaches the application, e.g. http://127.0.0.1:47812
  AgentRunner runAgent;         // empty: run agent.program, without a shell
  std::string downloadsFolder;  // served under /downloads/; empty: none
};

// Fails on a bridge origin that is not scheme://host:port.
base::Result<httpserver::Handler> makePortalHandler(PortalOptions options);

}  // namespace demoportal
