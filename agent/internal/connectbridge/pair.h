#pragma once

#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/connectbridge/dialogs.h"
#include "agent/internal/connectbridge/site.h"

namespace connectbridge {

// Checks that a site is a Quorin server: GET <site>/api/healthz within 10 seconds, redirects not
// followed, answering 200 with a JSON object whose service is "tamlo-control-plane".
base::Status verifyQuorinSite(const base::Context& ctx, const site& target);

// Asks the user whether to trust a site, in a confirmation dialog.
base::Result<bool> confirmSiteWith(Dialogs& dialogs, const std::string& siteText);

}  // namespace connectbridge
