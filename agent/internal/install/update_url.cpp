/*
 * Works out where the update manifest and the files it names are found, and which extension a
 * download's address carries. Parsing and resolving are left to libcurl's URL handles, freed by
 * unique_ptr on every return. updateManifestURL passes a site through resolveUpdateURL, which also
 * serves to resolve any other reference against a base.
 */
#include "agent/internal/install/update_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "agent/internal/base/strings.h"

namespace install {

namespace {

constexpr std::string_view kManifestName = "tamlo-connect-version.json";

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Shortens the view without copying, so the result is valid only as long as the caller's text.
std::string_view withoutTrailingSlashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Quoting shows control characters as escapes: a line break in the address appears as \n in the
// message.
base::Error urlError(std::string_view text, CURLUcode code) {
  return base::Error(base::quote(text) + ": " + curl_url_strerror(code));
}

// Takes a part of the handle's address; nothing when it has none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // A failed decoding also ends here, not just a missing part: a path with "%00" cannot be decoded
  // under CURLU_URLDECODE and gives nothing.
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string copy(text);
  // libcurl allocated the text, so it must go back through curl_free, after the copy is made.
  curl_free(text);
  return copy;
}

}  // namespace

base::Result<std::string> updateManifestURL(std::string_view updateBase, std::string_view site) {
  const std::string_view configured = base::trimSpace(updateBase);
  // A configured base is joined as plain text and not parsed, so "parse web origin" can only come
  // from the site.
  if (!configured.empty()) return std::string(withoutTrailingSlashes(configured)) + "/" + std::string(kManifestName);
  if (base::isBlank(site)) return base::fail("no Quorin site paired yet");
  return resolveUpdateURL(site, "/downloads/" + std::string(kManifestName));
}

base::Result<std::string> resolveUpdateURL(std::string_view base, std::string_view reference) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return base::fail("could not create a URL parser");
  const std::string baseText(withoutTrailingSlashes(base));
  // With no flags set libcurl does not guess a scheme, so "dl.example.com/quorin" is refused as a
  // base.
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, baseText.c_str(), 0); code != CURLUE_OK) {
    return base::failWrap("parse web origin", urlError(baseText, code));
  }
  // Setting an address on a handle that already holds one resolves it against that one, as a
  // redirect's Location is.
  const std::string referenceText(reference);
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, referenceText.c_str(), 0); code != CURLUE_OK) {
    return base::failWrap("parse update artifact path", urlError(referenceText, code));
  }
  auto resolved = urlPart(url.get(), CURLUPART_URL);
  if (!resolved) return base::fail("could not write the resolved update address");
  return *resolved;
}

std::string updateURLExtension(std::string_view address) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK) return "";
  // Decoded, as the server names the file; a "/" that was encoded becomes a segment boundary.
  const auto path = urlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) return "";
  // For "/q/a.tar.gz" the last "/" is at 2, the name is "a.tar.gz" and the result ".gz". Without a
  // "/" rfind gives npos, and adding 1 wraps to 0, which keeps the whole path.
  const std::string_view name = std::string_view(*path).substr(path->rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

}  // namespace install
