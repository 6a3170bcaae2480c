// The application serves only the user who runs it: another user of the same computer reaches its
// loopback port like anyone, and must be turned away before a byte of an answer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/app.h"
#include "tests/support/downloads.h"
#include "tests/support/files.h"
#include "tests/support/http.h"

namespace {

using testsupport::kPortalOrigin;
using testsupport::readWhole;
using testsupport::requestText;
namespace fs = std::filesystem;

// A local account made for the test and removed after it; `made` is false when this run cannot
// make one (not root, or no useradd).
class ThrowawayAccount {
 public:
  ThrowawayAccount() : name_("tamlo-e2e-" + std::to_string(::getpid())) {
    if (::geteuid() != 0) return;
    const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    if (const passwd* entry = ::getpwnam(name_.c_str()); entry != nullptr) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
      made_ = true;
    }
  }
  ~ThrowawayAccount() {
    if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

  bool made() const { return made_; }
  uid_t uid() const { return uid_; }

  // Sends each request on a connection of its own as this account, from a child process; the
  // number of answer bytes each one got before the connection ended (-1: could not connect).
  std::vector<long> send(int port, const std::vector<std::string>& requests) const {
    int results[2];
    if (::pipe(results) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
      // Only system calls from here on: this process was forked from one with threads.
      ::close(results[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 || ::setresuid(uid_, uid_, uid_) != 0) {
        ::_exit(2);
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (const std::string& request : requests) {
        long received = -1;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          received = 0;
          (void)!::write(fd, request.data(), request.size());
          char buffer[4096];
          pollfd ready{fd, POLLIN, 0};
          while (::poll(&ready, 1, 5000) > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            received += n;
          }
        }
        if (fd >= 0) ::close(fd);
        (void)!::write(results[1], &received, sizeof received);
      }
      ::_exit(0);
    }
    ::close(results[1]);
    std::vector<long> received;
    long one = 0;
    while (::read(results[0], &one, sizeof one) == static_cast<ssize_t>(sizeof one)) received.push_back(one);
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's client could not run";
    return received;
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

std::vector<std::pair<std::string, std::string>> pageHeaders(const std::string& token = "") {
  std::vector<std::pair<std::string, std::string>> headers{{"Origin", kPortalOrigin},
                                                           {"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return headers;
}

TEST(LocalUsersE2E, AnotherUserIsTurnedAwayBeforeAnyAnswerAndChangesNothing) {
  ThrowawayAccount other;
  if (!other.made()) GTEST_SKIP() << "this run cannot create a second local account (it needs root and useradd)";

  testsupport::DownloadAgent agent;
  agent.put("evil.desktop", "[Desktop Entry]\nExec=sh -c 'touch /tmp/owned'\n");
  const std::string payload = agent.assign("evil-1", "evil.desktop");
  const std::string token = boost::json::parse(payload).at("token").as_string().c_str();

  testsupport::RunningApp app;
  const std::string preferencesFile = app.configDir() + "/preferences.json";
  const std::string autostart = app.home() + "/.config/autostart";
  const std::string before = readWhole(preferencesFile);

  const auto received = other.send(
      app.port(),
      {requestText("PUT", "/v1/preferences", pageHeaders(),
                   R"({"downloadDirectory":")" + app.home() + R"(/Music","askEveryTime":false})"),
       requestText("POST", "/v1/transfers/evil-1/session", pageHeaders(), payload),
       requestText("POST", "/v1/transfers/evil-1/start", pageHeaders(token)),
       requestText("GET", "/v1/health", {{"Origin", kPortalOrigin}}),
       requestText("POST", "/v1/window/show", {{"Origin", kPortalOrigin}})});
  EXPECT_EQ(received, (std::vector<long>{0, 0, 0, 0, 0})) << "every connection closes before an answer";

  EXPECT_EQ(readWhole(preferencesFile), before);
  EXPECT_FALSE(fs::exists(app.home() + "/Music"));
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_EQ(testsupport::filesBelow(app.home() + "/Downloads"), std::vector<std::string>{});

  // The owner's own page is served as before, and never saw the other user's transfer.
  const auto health = testsupport::httpRequest(app.port(), "GET", "/v1/health", {{"Origin", kPortalOrigin}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const auto status = testsupport::transferRequest(app.port(), "evil-1", token, "GET", "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 404) << status->body;

  // Logged once for that user, with the user's id.
  const std::string log = app.process().output();
  const std::string line = "Quorin Rededez refused a connection from another user of this computer";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("\"peer_uid\":" + std::to_string(other.uid()), first), std::string::npos) << log;
}

}  // namespace
