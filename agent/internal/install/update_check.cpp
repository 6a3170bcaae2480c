/*
 * Runs one update check from start to finish and turns each outcome into a result with a status
 * and, where needed, a message. The manifest address is worked out first, and the manifest found
 * there supplies the artifact for this platform. Its version is compared with our own, and a newer
 * one still has to get past the package manager and running transfers before anything is
 * downloaded. The verified download then goes to the environment's launcher, whose status and
 * message become the answer.
 */
#include "agent/internal/install/update_check.h"

#include <optional>
#include <utility>

#include "agent/internal/base/strings.h"
#include "agent/internal/install/update_download.h"
#include "agent/internal/install/update_manifest.h"
#include "agent/internal/install/update_url.h"
#include "agent/internal/install/version_order.h"

namespace install {

namespace {

// Returns a reference into the manifest, so the manifest must outlive it. The return after the
// switch covers a value outside the listed platforms.
const std::optional<updateArtifact>& artifactFor(const updateManifest& manifest, Platform platform) {
  switch (platform) {
    case Platform::MacOS: return manifest.macos;
    case Platform::Linux: return manifest.linuxArtifact;
  }
  return manifest.macos;
}

// One blank field is enough to count as unpublished: without the version there is nothing to
// compare, without the url nothing to fetch, and without the sha256 nothing to verify against.
bool published(const updateArtifact& artifact) {
  return !base::isBlank(artifact.version) && !base::isBlank(artifact.url) && !base::isBlank(artifact.sha256);
}

// updateAvailable is false for failures before the version comparison and true for those after it,
// when a newer version is known to exist.
UpdateCheckResult failed(bool updateAvailable, std::string version, std::string message) {
  return {.updateAvailable = updateAvailable,
          .version = std::move(version),
          .status = "error",
          .message = std::move(message)};
}

}  // namespace

UpdateCheckResult checkForUpdate(const base::Context& context, const UpdateEnvironment& environment,
                                 std::string_view site) {
  auto manifestURL = updateManifestURL(environment.updateBase, site);
  if (!manifestURL) {
    return failed(false, "",
                  "Quorin Rededez checks for updates on the Quorin site it is connected to. Upload or download "
                  "something from your Quorin site first, then check again.");
  }

  // The manifest and the installer each get a deadline of their own, both derived from the
  // caller's context.
  auto manifest = fetchUpdateManifest(base::withTimeout(context, environment.manifestDeadline), *manifestURL);
  if (!manifest) return failed(false, "", "Could not check for updates: " + manifest.error().message());

  const auto& artifact = artifactFor(*manifest, environment.platform);
  if (!artifact || !published(*artifact)) {
    return {.updateAvailable = false,
            .status = "no-artifact-published",
            .message = "No update information is published for this platform yet."};
  }
  if (!isNewerVersion(artifact->version, environment.ownVersion)) {
    return {.updateAvailable = false, .version = environment.ownVersion, .status = "up-to-date"};
  }
  const std::string& version = artifact->version;

  // Comes before the transfer check and the download, so a copy owned by a package manager is only
  // pointed there and never replaced from here.
  if (!environment.packageManager.empty()) {
    return {.updateAvailable = true,
            .version = version,
            .status = "unsupported-platform",
            .message = "A newer Quorin Rededez is available. It was installed with " + environment.packageManager +
                       " - update it there."};
  }
  // An unset callback counts as no transfers. Asking before the download avoids fetching an
  // installer that could not be started yet.
  if (environment.transfersInProgress && environment.transfersInProgress()) {
    return failed(true, version,
                  "A newer Quorin Rededez is available. Finish or cancel the transfers in progress, then check "
                  "again to install it.");
  }

  // The artifact's url is resolved against the manifest's own address.
  auto downloadURL = resolveUpdateURL(*manifestURL, artifact->url);
  if (!downloadURL) {
    return failed(true, version, "Could not resolve the update download URL: " + downloadURL.error().message());
  }
  auto installer =
      downloadAndVerify(base::withTimeout(context, environment.downloadDeadline), *downloadURL, artifact->sha256);
  if (!installer) return failed(true, version, "Could not download the update: " + installer.error().message());

  // Without a launcher the missing function is not called; a failure is put in its place and
  // reported by the same branch as a launcher that failed.
  auto launched = environment.launchInstaller
                      ? environment.launchInstaller(*installer)
                      : base::Result<InstallerOutcome>(base::fail("no installer for this platform"));
  if (!launched) {
    return failed(true, version,
                  "Downloaded the update but could not start the installer: " + launched.error().message());
  }
  return {.updateAvailable = true, .version = version, .status = launched->status, .message = launched->message};
}

}  // namespace install
