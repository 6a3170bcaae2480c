// Pairing as a portal page meets it: a real portal health check on loopback, the user's answer
// given by a stand-in for the dialog tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/app.h"
#include "tests/support/http.h"
#include "tests/support/portal_stub.h"

namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;
using testsupport::PortalStub;

// A stand-in for zenity that counts its runs and answers with the given exit status after a pause.
class DialogStub {
 public:
  // Writes an executable script named zenity into the temporary folder. Its exit status is the
  // user's answer: the tests pass 0 for Allow and 1 for a decline. The record files are created by
  // the script itself, so none exist until a dialog has run.
  DialogStub(int exitStatus, double pauseSeconds = 0) {
    // A second run while one is still open leaves a mark in "overlaps".
    const std::string d = "'" + dir_.path() + "/";
    // `d` opens a single quote that each use closes, as in `calls'`, so the folder's path must not
    // hold a quote itself. mkdir doubles as the test for an open dialog: it fails when the folder
    // exists, so a run that starts during another one writes an overlap line. rmdir has to come
    // after the pause, or overlapping runs would go unseen.
    const std::string script = "#!/bin/sh\necho run >> " + d + "calls'\nprintf '%s\\n' \"$@\" >> " + d +
                               "arguments'\nmkdir " + d + "open' 2>/dev/null || echo overlap >> " + d +
                               "overlaps'\nsleep " + std::to_string(pauseSeconds) + "\nrmdir " + d +
                               "open'\nexit " + std::to_string(exitStatus) + "\n";
    const std::string path = dir_.path() + "/zenity";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before it becomes executable.
    std::ofstream(path) << script;
    ::chmod(path.c_str(), 0755);
  }
  // The stub's folder goes first in PATH, so a lookup of zenity finds the script before any
  // installed one. The old PATH stays behind it because the script needs mkdir, sleep and rmdir.
  // PATH must be set in the test's own environment.
  std::map<std::string, std::string> environment() const {
    return {{"PATH", dir_.path() + ":" + std::getenv("PATH")}};
  }
  // The script appends one argument per line, and later runs add to the same file, so the text
  // belongs to a single dialog only while calls() is 1.
  std::string arguments() const {
    std::ifstream in(dir_.path() + "/arguments");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A run is recorded before its pause, so a dialog that is still open already counts.
  int calls() const { return lines("calls"); }
  int overlaps() const { return lines("overlaps"); }

 private:
  // A missing file counts as zero lines: the stream fails to open and the first getline ends the
  // loop. This is what lets calls() and overlaps() return 0 when nothing was recorded.
  int lines(const std::string& name) const {
    std::ifstream in(dir_.path() + "/" + name);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  // The application runs the script from this folder, so the stub must outlive it. The tests
  // declare the stub before RunningApp, and locals are destroyed in reverse order.
  testsupport::TempDir dir_;
};

// With an empty body the page asks for its own origin; a body can name another site in its place.
std::optional<testsupport::HttpAnswer> pair(int port, const std::string& origin, const std::string& body = "") {
  return httpRequest(port, "POST", "/v1/pair", {{"Origin", origin}, {"Content-Type", "application/json"}}, body);
}

TEST(PairingE2E, AnAllowedSiteIsStoredAndTrustedWithItsPortals) {
  PortalStub portal;
  DialogStub dialog(0);
  testsupport::RunningApp app({}, dialog.environment());
  const std::string site = portal.origin("good.localhost");

  // Refused before pairing, which shows that the 200 further down is the result of the approval.
  auto before = httpRequest(app.port(), "GET", "/v1/health", {{"Origin", site}});
  EXPECT_EQ(before->status, 403);
  auto answer = pair(app.port(), site);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "{\"site\":\"" + site + "\",\"trusted\":true}\n");
  EXPECT_EQ(dialog.calls(), 1);
  const std::string asked = dialog.arguments();
  // Each expected text is searched for on its own within the recorded arguments, so their order
  // and any further arguments do not matter.
  for (const std::string& expected : std::vector<std::string>{
           "--title=Allow this Quorin site?", "--ok-label=Allow", "--cancel-label=Don't Allow",
        "--text=" + site + " wants to upload and download files through Quorin Rededez on this computer.",
        "This also covers its portals (any address ending in .good.localhost).", "Only allow sites you use for Quorin."}) {
    EXPECT_NE(asked.find(expected), std::string::npos) << expected << "\n" << asked;
  }

  for (const auto& origin : {site, portal.origin("eu.good.localhost")}) {
    EXPECT_EQ(httpRequest(app.port(), "GET", "/v1/health", {{"Origin", origin}})->status, 200) << origin;
  }
  // The approval of good.localhost covers names ending in .good.localhost. This one shares only
  // .localhost, so it stays refused.
  EXPECT_EQ(httpRequest(app.port(), "GET", "/v1/health", {{"Origin", portal.origin("other.localhost")}})->status, 403);

  const std::string file = app.configDir() + "/trusted-sites.json";
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"sites\": [\n    \"" + site + "\"\n  ]\n}");
  // The mask drops the file type bits from the mode and leaves the permissions: read and write for
  // the owner, nothing for anyone else.
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Asking again once trusted needs no dialog.
  EXPECT_EQ(pair(app.port(), site)->status, 200);
  EXPECT_EQ(dialog.calls(), 1);

  // A second copy without a configured origin speaks for the first trusted site, and is heard.
  testsupport::ChildProcess second(testsupport::binDir() + "/tamlo-connect",
                                   {"--headless", "--listen", "127.0.0.1:" + std::to_string(app.port())},
                                   testsupport::isolatedEnvironment(app.home()));
  // The second copy gets the first one's port and home. It has to exit with 0 by itself, while the
  // first one logs the request to show its window.
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_TRUE(app.process().waitForOutput("asked to show its window", 5s));
}

TEST(PairingE2E, ADeclineIsRememberedWithoutAskingAgain) {
  PortalStub portal;
  DialogStub dialog(1);
  testsupport::RunningApp app({}, dialog.environment());
  const std::string site = portal.origin("good.localhost");

  auto declined = pair(app.port(), site);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->status, 403);
  EXPECT_EQ(declined->body,
            "{\"code\":\"pair_declined\",\"error\":\"the user did not allow this site\",\"trusted\":false}\n");
  // The code is the same as for the fresh decline; only the error text tells that this answer came
  // from memory.
  auto again = pair(app.port(), site);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(again->body,
            "{\"code\":\"pair_declined\",\"error\":\"this site was declined recently; try again later\",\"trusted\":false}\n");
  EXPECT_EQ(dialog.calls(), 1);
  EXPECT_TRUE(app.process().waitForOutput("The user declined to trust a site", 5s));
}

TEST(PairingE2E, PagesAskingTogetherShareOneDialog) {
  PortalStub portal;
  // The one second pause keeps the dialog open while the other pages ask. Without it the first
  // request could be finished before they arrive, and they would merely find the site trusted.
  DialogStub dialog(0, 1.0);
  testsupport::RunningApp app({}, dialog.environment());
  const std::string site = portal.origin("good.localhost");

  std::vector<std::optional<testsupport::HttpAnswer>> answers(3);
  std::vector<std::thread> pages;
  // Each thread writes only its own element, and the vector is not resized after this point, so no
  // lock is needed. The answers are read after every join.
  for (auto& answer : answers) pages.emplace_back([&] { answer = pair(app.port(), site); });
  for (auto& page : pages) page.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_NE(answer->body.find("\"trusted\":true"), std::string::npos);
  }
  EXPECT_EQ(dialog.calls(), 1);
}

TEST(PairingE2E, SitesThatAreNotQuorinPortalsAreRefused) {
  PortalStub portal;
  DialogStub dialog(0);
  testsupport::RunningApp app({}, dialog.environment());
  // Nothing is expected to listen on this port, so the case fails at connecting, unlike the two
  // origins that do answer.
  const int closedPort = testsupport::freePort();
  const struct {
    std::string origin;
    std::string error;
  } cases[] = {
      {portal.origin("redirect.localhost"), portal.origin("redirect.localhost") + " is not a Quorin server"},
      {portal.origin("other.localhost"), portal.origin("other.localhost") + " is not a Quorin server"},
      {"http://localhost:" + std::to_string(closedPort),
       "could not reach http://localhost:" + std::to_string(closedPort) + ": "},
  };
  for (const auto& c : cases) {
    auto answer = pair(app.port(), c.origin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403) << c.origin;
    auto body = boost::json::parse(answer->body).as_object();
    EXPECT_EQ(body["code"], "not_quorin");
    EXPECT_EQ(body["trusted"], false);
    // Only the start is compared, because the unreachable case goes on with a reason after the
    // colon.
    EXPECT_TRUE(std::string(body["error"].as_string()).starts_with(c.error)) << body["error"];
  }
  // The check of the site comes before the question, so the user is never asked about a site that
  // fails it.
  EXPECT_EQ(dialog.calls(), 0);
}

TEST(PairingE2E, APageMayPairItsParentSiteButNoSibling) {
  PortalStub portal;
  DialogStub dialog(0);
  testsupport::RunningApp app({}, dialog.environment());
  const std::string page = portal.origin("eu.good.localhost");
  // The dialog would allow everything, so each refusal here is the application's own. The 5000
  // letter body is well-formed JSON but gets the same answer as the cut-off one. The accepted case
  // comes last, since it changes what is trusted; its upper-case key shows that case is ignored.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{\"site\":\"" + portal.origin("other.good.localhost") + "\"}", 403,
       "{\"error\":\"" + page + " cannot ask to trust " + portal.origin("other.good.localhost") + "\"}\n"},
      {"{\"site\":\"ftp://good.localhost\"}", 400, "{\"error\":\"\\\"ftp://good.localhost\\\" must use https\"}\n"},
      {"{\"site\":", 400, "{\"error\":\"invalid pairing request\"}\n"},
      {"{\"site\":\"" + std::string(5000, 'a') + "\"}", 400, "{\"error\":\"invalid pairing request\"}\n"},
      {"{\"SITE\":\"" + portal.origin("good.localhost") + "\"}", 200,
       "{\"site\":\"" + portal.origin("good.localhost") + "\",\"trusted\":true}\n"},
  };
  for (const auto& c : cases) {
    auto answer = pair(app.port(), page, c.body);
    ASSERT_TRUE(answer);
    // The shortened body keeps the 5000 letters out of a failure message.
    EXPECT_EQ(answer->status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(answer->body, c.answer);
  }
  // The parent's approval covers its other portals too.
  EXPECT_EQ(httpRequest(app.port(), "GET", "/v1/health", {{"Origin", portal.origin("us.good.localhost")}})->status,
            200);
}


TEST(PairingE2E, ManySitesGetOneDialogAtATimeAndNoMoreAfterThreeDeclines) {
  PortalStub portal;
  DialogStub dialog(1, 0.3);  // the user declines each site after a moment
  testsupport::RunningApp app({}, dialog.environment());

  std::vector<std::optional<testsupport::HttpAnswer>> answers(10);
  std::vector<std::thread> pages;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    pages.emplace_back([&, i] { answers[i] = pair(app.port(), portal.origin("site-" + std::to_string(i) + ".localhost")); });
  }
  for (auto& page : pages) page.join();
  int declinedByUser = 0;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_NE(answer->body.find("\"code\":\"pair_declined\""), std::string::npos) << answer->body;
    // All ten answers carry the same status and code, so the error text is what separates a
    // decline by the user from a refusal without a dialog.
    if (answer->body.find("the user did not allow this site") != std::string::npos) ++declinedByUser;
  }
  // Of ten sites, three reach the user and seven are refused unasked. One at a time, with 0.3
  // seconds each, the dialogs take at least 0.9 seconds together.
  EXPECT_EQ(declinedByUser, 3);
  EXPECT_EQ(dialog.calls(), 3);
  EXPECT_EQ(dialog.overlaps(), 0) << "dialogs were on screen together";

  // A new site is refused at once without asking; the site trusted before keeps working.
  auto later = pair(app.port(), portal.origin("later.localhost"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body,
            "{\"code\":\"pair_declined\",\"error\":\"Quorin Rededez was asked to trust too many sites recently; "
            "try again later\",\"trusted\":false}\n");
  EXPECT_EQ(dialog.calls(), 3);
  EXPECT_EQ(httpRequest(app.port(), "GET", "/v1/health", {{"Origin", testsupport::kPortalOrigin}})->status, 200);
}

}  // namespace
