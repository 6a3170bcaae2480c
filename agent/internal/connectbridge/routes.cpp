// The loopback HTTP API: each route decodes its request, calls a part of the engine and writes the
// answer. The origin check in front of the table is in bridge.cpp.
#include <boost/json.hpp>

#include "agent/internal/base/json_value.h"
#include "agent/internal/connectbridge/bridge.h"
#include "agent/internal/connectbridge/upload_requests.h"

namespace connectbridge {

namespace {

// 1 << 20 is 1,048,576, the limit decodeBody passes to readBody for a session payload. A body
// refused at that step gets the same 400 as malformed JSON.
constexpr std::size_t kSessionPayloadLimit = 1 << 20;
constexpr std::size_t kPreferencesBodyLimit = 1 << 20;

using Route = std::function<Answer(httpserver::Request&)>;

// Gathers what the transfer routes hand to the engine. The ID is copied into a string of its own;
// the token is only carried along here, for the called part to use.
TransferCall transferCall(httpserver::Request& request) {
  return {.transferId = std::string(request.pathValue("transferID")),
          .token = bearerToken(request),
          .context = request.context()};
}

// The request's body, read only when a part asks for it.
ManifestReader manifestReader(httpserver::Request& request) {
  // The reader holds the request by reference, so it must be called before the route's handler
  // returns. Until then the body stays unread, which lets a part answer early without reading it.
  return [&request] { return readManifestBody(request); };
}

ChunkReader chunkReader(httpserver::Request& request) {
  // The length comes from the part that calls the reader, not from this route. The request is
  // again held by reference, with the same lifetime rule as in manifestReader.
  return [&request](std::int64_t length) { return readChunkBody(request, length); };
}

// Folds a failed read and a failed decode into one nullopt, so callers cannot tell them apart and
// answer both with a single 400 message.
template <class T>
std::optional<T> decodeBody(httpserver::Request& request, std::size_t limit) {
  auto body = request.readBody(limit);
  if (!body) return std::nullopt;
  auto decoded = base::json::decode<T>(*body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Answer health() { return answerJSON(200, boost::json::object{{"status", "ok"}}); }

}  // namespace

// Fills the table through two helpers: add takes a handler that writes the response itself, answer
// takes one that returns an Answer. Most handlers capture this, so the table must not call them
// once the Bridge is gone.
void Bridge::registerRoutes() {
  // The patterns are fixed texts of this file; one that the router refuses is a defect here.
  const auto add = [this](std::string_view pattern, httpserver::Handler handler) {
    // A refused pattern is logged and skipped; the routes after it are still registered.
    if (auto added = routes.handle(pattern, std::move(handler)); !added) {
      core.logger->error("Quorin Rededez could not register a route", {{"error", added.error()}});
    }
  };
  // The reference to add is used only while registerRoutes runs. The stored handler owns its route
  // by move and needs neither helper later.
  const auto answer = [&add](std::string_view pattern, Route route) {
    add(pattern, [route = std::move(route)](httpserver::Request& request, httpserver::Response& response) {
      writeAnswer(response, route(request));
    });
  };

  answer("GET /v1/health", [](httpserver::Request&) { return health(); });
  answer("POST /v1/window/show", [this](httpserver::Request&) {
    ShowWindow();
    return answerNoContent();
  });
  // Registered with add because handlePair writes to the response directly instead of returning an
  // Answer.
  add("POST /v1/pair",
      [this](httpserver::Request& request, httpserver::Response& response) { handlePair(request, response); });

  // A failed load answers 500, since the request carries nothing that could cause it; a failed
  // update below answers 400.
  answer("GET /v1/preferences", [this](httpserver::Request&) {
    auto loaded = core.settings.get();
    if (!loaded) return answerError(500, "could not load settings: " + loaded.error().message());
    return answerJSON(200, *loaded);
  });
  answer("PUT /v1/preferences", [this](httpserver::Request& request) {
    // The parse is only a syntax check and its result is dropped: update receives the original
    // text. Valid JSON that update refuses therefore gets the second 400, with update's own
    // message.
    auto body = request.readBody(kPreferencesBodyLimit);
    if (!body || !base::json::parse(*body)) return answerError(400, "preferences payload is not valid JSON");
    auto updated = core.settings.update(*body, EngineSettings::ChangedBy::Page);
    if (!updated) return answerError(400, "could not save settings: " + updated.error().message());
    return answerJSON(200, *updated);
  });

  answer("POST /v1/transfers/{transferID}/session", [this](httpserver::Request& request) {
    const auto access = decodeBody<directTransferAccess>(request, kSessionPayloadLimit);
    if (!access) return answerError(400, "session payload is not valid JSON");
    // bootstrap takes the path's ID and the decoded payload instead of a TransferCall.
    return sessions.bootstrap(std::string(request.pathValue("transferID")), *access);
  });
  answer("GET /v1/transfers/{transferID}/status",
         [this](httpserver::Request& request) { return sessions.status(transferCall(request)); });
  answer("POST /v1/transfers/{transferID}/cancel",
         [this](httpserver::Request& request) { return sessions.cancel(transferCall(request)); });

  answer("PUT /v1/transfers/{transferID}/manifest", [this](httpserver::Request& request) {
    return pageUploads.receiveManifest(transferCall(request), manifestReader(request));
  });
  // The index goes on as text, so receiveChunk has to interpret it. A PUT to
  // /v1/transfers/t-1/chunks/3 arrives as transferId "t-1" and index "3".
  answer("PUT /v1/transfers/{transferID}/chunks/{index}", [this](httpserver::Request& request) {
    return pageUploads.receiveChunk(transferCall(request), request.pathValue("index"), chunkReader(request));
  });
  answer("POST /v1/transfers/{transferID}/complete",
         [this](httpserver::Request& request) { return pageUploads.complete(transferCall(request)); });

  answer("PUT /v1/transfers/{transferID}/files/manifest", [this](httpserver::Request& request) {
    return folderUploads.receiveFileManifest(transferCall(request), manifestReader(request));
  });
  // The file ID and the index are both passed as path text, next to the transfer's own call data.
  answer("PUT /v1/transfers/{transferID}/files/{fileID}/chunks/{index}", [this](httpserver::Request& request) {
    return folderUploads.receiveFileChunk(transferCall(request), request.pathValue("fileID"),
                                          request.pathValue("index"), chunkReader(request));
  });
  answer("POST /v1/transfers/{transferID}/files/{fileID}/complete", [this](httpserver::Request& request) {
    return folderUploads.completeFile(transferCall(request), request.pathValue("fileID"));
  });

  answer("POST /v1/transfers/{transferID}/start",
         [this](httpserver::Request& request) { return downloads.start(transferCall(request)); });
  // Besides the usual call data, this start also receives the request's Origin header.
  answer("POST /v1/transfers/{transferID}/upload-start", [this](httpserver::Request& request) {
    return chosenUploads.start(transferCall(request), request.header("Origin"));
  });

  answer("POST /v1/leases", [this](httpserver::Request& request) {
    const auto batch = decodeBody<leaseRequest>(request, kLeaseRequestBodyLimit);
    if (!batch) return answerError(400, kLeaseRequestNotJSON);
    return webBatches.request(*batch);
  });
  // Renew and release name the lease by its path value alone; neither handler reads a body.
  answer("POST /v1/leases/{leaseID}/renew",
         [this](httpserver::Request& request) { return webBatches.renew(request.pathValue("leaseID")); });
  answer("POST /v1/leases/{leaseID}/release",
         [this](httpserver::Request& request) { return webBatches.release(request.pathValue("leaseID")); });
}

}  // namespace connectbridge
