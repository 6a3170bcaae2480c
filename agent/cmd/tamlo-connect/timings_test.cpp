/*
 * Checks that usable pairs reach their own fields, and that an unusable one yields a single
 * complaint quoting it and leaves the delay alone.
 */
#include "agent/cmd/tamlo-connect/timings.h"

#include <gtest/gtest.h>

namespace tamlo {
namespace {

using std::chrono::milliseconds;

TEST(TestTimings, KnownNamesReplaceTheirDelays) {
  connectbridge::Options options;
  httpserver::ServerOptions server;
  // Spaces around names and values must not matter: " stall-report = 50" still sets 50 ms.
  const auto complaints = applyTestTimings(
      " history-delay=200, stall-report = 50,stall-idle=300,dial-pause=10,http-header=700,http-transfer=900 ", options,
      server);
  EXPECT_TRUE(complaints.empty());
  EXPECT_EQ(server.headerTimeout, milliseconds(700));
  EXPECT_EQ(server.transferTimeout, milliseconds(900));
  EXPECT_EQ(options.historyDelay, milliseconds(200));
  EXPECT_EQ(options.stalledFileReportPeriod, milliseconds(50));
  EXPECT_EQ(options.stalledFileIdle, milliseconds(300));
  EXPECT_EQ(options.dialRetryPause, milliseconds(10));
}

TEST(TestTimings, UnusablePairsAreNamedAndChangeNothing) {
  // In turn: no '=', no value, zero, negative, a trailing letter, a fraction (parsing stops at the
  // dot), and an unknown name with a good number.
  for (const char* text : {"history-delay", "history-delay=", "history-delay=0", "history-delay=-5",
                           "history-delay=12x", "history-delay=1.5", "sleepy=100"}) {
    connectbridge::Options options;
    httpserver::ServerOptions server;
    const auto complaints = applyTestTimings(text, options, server);
    ASSERT_EQ(complaints.size(), 1u) << text;
    EXPECT_NE(complaints[0].find(text), std::string::npos) << complaints[0];
    // Relies on historyDelay being 0 in freshly built options.
    EXPECT_EQ(options.historyDelay, milliseconds(0)) << text;
  }
}

}  // namespace
}  // namespace tamlo
