#include "agent/internal/install/update_manifest.h"

#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "agent/internal/base/httpclient.h"

namespace install {

namespace {

// The text of the body's first JSON value and the white space after it, or the whole body when it
// holds no complete value, for the decoder to say what is wrong with it.
std::string_view firstValue(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = base::json::kMaxDepth;
  boost::json::monotonic_resource arena;
  boost::json::parser parser(&arena, options);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(body.data(), body.size(), ec);
  if (ec) return body;
  return body.substr(0, used);
}

}  // namespace

base::Result<updateManifest> fetchUpdateManifest(const base::Context& context, const std::string& address) {
  base::HttpRequest request;
  request.url = address;
  request.followRedirects = true;
  request.maxBodyBytes = kMaxUpdateManifestBytes;
  auto answer = base::httpDo(request, context);
  if (!answer) return base::fail(std::move(answer.error()));
  if (answer->status != 200)
    return base::fail(fmt::format("unexpected status {} fetching {}", answer->status, address));
  auto manifest = base::json::decode<updateManifest>(firstValue(answer->body));
  if (!manifest) return base::failWrap("decode update manifest", manifest.error());
  if (!manifest->macos && !manifest->windows && !manifest->linuxArtifact) {
    return base::fail("update manifest has no platform entries at all");
  }
  return std::move(*manifest);
}

}  // namespace install
