/*
 * Handles a page's request to have its site trusted. The Origin header says who asks, and the body
 * may name a site that covers it. If the origin is not trusted yet, the trusted set decides
 * whether this request leads the pairing, joins one under way or is turned away. The leader checks
 * the server, waits for its turn at the dialog, asks the user and records the outcome; joined
 * requests wait for its signal and then look the result up in the trusted set.
 */
#include "agent/internal/connectbridge/pair.h"

#include <boost/json.hpp>

#include "agent/internal/base/httpclient.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

namespace {

constexpr auto kVerifyLimit = std::chrono::seconds(10);
constexpr std::size_t kHealthBodyLimit = 65536;
constexpr std::size_t kPairBodyLimit = 4096;
// Ten minutes, counted on the steady clock from the user's answer, so a change of the wall clock
// neither shortens nor extends it.
constexpr auto kDeclineMemory = std::chrono::seconds(600);

// An empty site, as after a blank body, means that the asking origin itself is to be trusted.
struct pairRequest {
  std::string site;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("site", &pairRequest::site)}; }
};

struct healthAnswer {
  std::string service;
  std::string status;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("service", &healthAnswer::service),
                      base::json::field("status", &healthAnswer::status)};
  }
};

}  // namespace

base::Status verifyQuorinSite(const base::Context& ctx, const site& target) {
  const base::Context limited = base::withTimeout(ctx, kVerifyLimit);
  const std::string text = target.String();
  base::HttpRequest request;
  request.url = text + "/api/healthz";
  request.followRedirects = false;
  request.maxBodyBytes = kHealthBodyLimit;
  auto answer = base::httpDo(request, limited);
  if (!answer) {
    // An invalid argument is passed on as it is, without the "could not reach" wording that the
    // other failures get.
    if (answer.error().is(base::Kind::InvalidArgument)) return base::fail(answer.error());
    return base::failWrap("could not reach " + text, answer.error());
  }
  const auto notQuorin = [&] { return base::fail(text + " is not a Quorin server"); };
  if (answer->status != 200) return notQuorin();
  auto health = base::json::decode<healthAnswer>(answer->body);
  if (!health || health->service != "tamlo-control-plane") return notQuorin();
  return {};
}

base::Result<bool> confirmSiteWith(Dialogs& dialogs, const std::string& siteText) {
  auto parsed = parseSite(siteText);
  const std::string domain = parsed ? parsed->host : siteText;
  const std::string message = siteText +
                              " wants to upload and download files through Quorin Rededez on this computer.\n\n"
                              "This also covers its portals (any address ending in ." +
                              domain + ").\n\nOnly allow sites you use for Quorin.";
  return dialogs.confirm("Allow this Quorin site?", message, "Allow", "Don't Allow");
}

void Bridge::handlePair(httpserver::Request& request, httpserver::Response& response) {
  const std::string origin(request.header("Origin"));
  auto originSite = parseSite(origin);
  if (!originSite) {
    writeBridgeError(response, 403, originSite.error().message());
    return;
  }
  pairRequest body;
  auto text = request.readBody(kPairBodyLimit);
  if (!text) {
    writeBridgeError(response, 400, "invalid pairing request");
    return;
  }
  if (!base::isBlank(*text)) {
    auto decoded = base::json::decode<pairRequest>(*text);
    if (!decoded) {
      writeBridgeError(response, 400, "invalid pairing request");
      return;
    }
    body = std::move(*decoded);
  }

  site target = *originSite;
  if (!body.site.empty()) {
    auto asked = parseSite(body.site);
    if (!asked) {
      writeBridgeError(response, 400, asked.error().message());
      return;
    }
    // A page can ask only for a site that includes its own origin, so one site cannot obtain trust
    // for an unrelated one.
    if (!asked->covers(*originSite)) {
      writeBridgeError(response, 403, originSite->String() + " cannot ask to trust " + asked->String());
      return;
    }
    target = *asked;
  }
  const std::string targetText = target.String();
  const auto answer = [&](int status, boost::json::object object) { writeBridgeJSON(response, status, object); };

  // Looks at the asker's origin, not at the target, and comes before any turn is taken, so a
  // trusted page causes neither a server check nor a dialog.
  if (trusted.allows(originSite->String()) || originAllowed(origin)) {
    answer(200, {{"site", targetText}, {"trusted", true}});
    return;
  }

  const auto tooManyDeclines = [&] {
    core.logger->info("Quorin Rededez refused to ask about a site after several recent declines",
                      {{"site", targetText}});
    answer(403, {{"code", "pair_declined"},
                 {"error", "Quorin Rededez was asked to trust too many sites recently; try again later"},
                 {"trusted", false}});
  };
  auto turn = trusted.beginPairing(targetText, std::chrono::steady_clock::now());
  if (turn.turn == trustedSites::PairingTurn::Declined) {
    answer(
        403,
        {{"code", "pair_declined"}, {"error", "this site was declined recently; try again later"}, {"trusted", false}});
    return;
  }
  if (turn.turn == trustedSites::PairingTurn::TooManyDeclines) {
    tooManyDeclines();
    return;
  }
  if (turn.turn == trustedSites::PairingTurn::Joined) {
    base::Waiter waiter;
    waiter.add(turn.finished);
    waiter.add(request.context());
    // The waiter wakes for the leader's signal or for the end of this request, so both are looked
    // at again after each wake-up.
    while (!turn.finished.closed()) {
      if (request.context().done().closed()) return;  // the page has gone; nobody reads an answer
      waiter.wait();
    }
    // The leader's own answer is not passed along; looking up this request's origin covers each
    // way the pairing can end, including a leader whose page went away.
    const bool nowTrusted = trusted.allows(originSite->String());
    answer(nowTrusted ? 200 : 403, {{"site", targetText}, {"trusted", nowTrusted}});
    return;
  }
  // Ends the pairing on every return below, which releases the joined requests even after a
  // failure. It is declared only after the other turns have returned, so that just the leader ends
  // it, and it refers to targetText, which is declared earlier and therefore outlives it.
  struct EndPairing {
    trustedSites& set;
    const std::string& target;
    base::Signal finished;
    ~EndPairing() { set.endPairing(target, finished); }
  } endPairing{trusted, targetText, turn.finished};

  // Runs before the dialog, so the user is not asked about a server that fails the check, and
  // before the wait for a dialog turn, so a slow server does not hold up other confirmations.
  if (auto verified = core.verifySite(request.context(), targetText); !verified) {
    core.logger->warn("Refused to pair with a site that is not a Quorin server",
                      {{"site", targetText}, {"error", verified.error()}});
    answer(403, {{"code", "not_quorin"}, {"error", verified.error().message()}, {"trusted", false}});
    return;
  }

  // One confirmation on screen at a time; declines made while this one waited count too.
  auto dialogTurn = core.pairingDialogs.wait(request.context());
  if (!dialogTurn) return;  // the page has gone; nobody reads an answer
  if (trusted.tooManyDeclines(std::chrono::steady_clock::now())) {
    tooManyDeclines();
    return;
  }
  core.showWindow();
  auto allowed = core.confirmSite(targetText);
  // A dialog that could not be shown is not recorded as a decline, so it does not count against
  // the site's next request.
  if (!allowed) {
    core.logger->warn("Could not ask the user to trust a site", {{"site", targetText}, {"error", allowed.error()}});
    answer(500, {{"error", "Quorin Rededez could not show its confirmation dialog: " + allowed.error().message()},
                 {"trusted", false}});
    return;
  }
  if (!*allowed) {
    trusted.decline(targetText, std::chrono::steady_clock::now() + kDeclineMemory);
    core.logger->info("The user declined to trust a site", {{"site", targetText}});
    answer(403, {{"code", "pair_declined"}, {"error", "the user did not allow this site"}, {"trusted", false}});
    return;
  }
  // A failed save does not undo the user's consent: the page still gets 200, and only the log
  // tells of the failure.
  if (auto saved = trusted.add(target); !saved) {
    core.logger->warn("Trusted a site but could not save it; it will be asked again after a restart",
                      {{"site", targetText}, {"error", saved.error()}});
  }
  core.logger->info("The user trusted a site", {{"site", targetText}});
  answer(200, {{"site", targetText}, {"trusted", true}});
}

}  // namespace connectbridge
