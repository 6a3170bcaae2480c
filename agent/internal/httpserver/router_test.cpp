/*
 * Runs the router without a server: requests are built from a method and a target with no body,
 * and the handlers write their own name and two path values into the response. The body therefore
 * shows both which route was chosen and what it captured. SetUp registers the same four routes on
 * a fresh router for each test.
 */
#include "agent/internal/httpserver/router.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

Request makeRequest(std::string method, std::string target) {
  return Request(std::move(method), std::move(target), Headers(), nullptr);
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router.handle("GET /v1/health", answer("health")));
    ASSERT_TRUE(router.handle("PUT /v1/transfers/{transferID}/chunks/{index}", answer("chunk")));
    ASSERT_TRUE(router.handle("GET /v1/preferences", answer("get-prefs")));
    ASSERT_TRUE(router.handle("PUT /v1/preferences", answer("put-prefs")));
  }

  // Path values that were not set come back empty, so a route without wildcards answers
  // "health||".
  Handler answer(std::string name) {
    return [name](Request& request, Response& response) {
      response.write(name + "|" + std::string(request.pathValue("transferID")) + "|" +
                     std::string(request.pathValue("index")));
    };
  }

  Response serve(std::string method, std::string target) {
    auto request = makeRequest(std::move(method), std::move(target));
    Response response;
    router.serve(request, response);
    return response;
  }

  Router router;
};

TEST_F(RouterTest, MatchesPatternsAndFillsPathValues) {
  const struct {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/health", 200, "health||"},
      {"HEAD", "/v1/health", 200, "health||"},
      {"GET", "/v1/health?x=1", 200, "health||"},
      {"PUT", "/v1/transfers/t-1/chunks/7", 200, "chunk|t-1|7"},
      {"PUT", "/v1/transfers/a%2Fb/chunks/0", 200, "chunk|a/b|0"},  // one segment, decoded
      {"PUT", "/v1/preferences", 200, "put-prefs||"},
      {"GET", "/v1/health/", 404, "404 page not found\n"},
      {"GET", "/v1/transfers//chunks/1", 404, "404 page not found\n"},
      {"GET", "/v1/../v1/health", 404, "404 page not found\n"},
      {"GET", "/v1/%zz", 404, "404 page not found\n"},
      {"GET", "/V1/HEALTH", 404, "404 page not found\n"},
  };
  // Matching is exact: a trailing slash, a doubled slash, a dot segment, a bad escape or a
  // different letter case each end in 404, not in a redirect or a match.
  for (const auto& c : cases) {
    auto response = serve(c.method, c.target);
    EXPECT_EQ(response.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body(), c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, WrongMethodListsTheAllowedOnes) {
  auto health = serve("POST", "/v1/health");
  EXPECT_EQ(health.status(), 405);
  // HEAD is listed though only GET was registered, because a GET route also answers it.
  EXPECT_EQ(health.header().get("Allow"), "GET, HEAD");
  EXPECT_EQ(health.header().get("Content-Type"), "text/plain; charset=utf-8");

  auto prefs = serve("DELETE", "/v1/preferences");
  EXPECT_EQ(prefs.status(), 405);
  // Two routes share this path; their methods are merged and sorted.
  EXPECT_EQ(prefs.header().get("Allow"), "GET, HEAD, PUT");
}

TEST_F(RouterTest, RefusesBadAndRepeatedPatterns) {
  // The first pattern has no blank and so no method, the second's path lacks the leading slash,
  // and the third repeats a route from SetUp.
  EXPECT_FALSE(router.handle("/no/method", answer("x")));
  EXPECT_FALSE(router.handle("GET no-slash", answer("x")));
  EXPECT_FALSE(router.handle("GET /v1/health", answer("again")));
}

}  // namespace
}  // namespace httpserver
