/*
 * Checks flag parsing, list splitting, the loopback test for hosts and the format of the stop
 * record. The parsing tests go through parse(), and those that depend on defaults first pin the
 * relevant environment variables with ScopedEnv, because parseFlags reads the process environment
 * on each call.
 */
#include "agent/cmd/tamlo-connect/flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/cmd/tamlo-connect/startup.h"

namespace tamlo {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied into a string before the change,
  // since the pointer from getenv may not stay valid after setenv. Name a variable once per list:
  // a second entry would save the first one's override as the old value.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // A variable that was not set before is removed again, not left behind as an empty string.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

FlagParse parse(std::vector<std::string> arguments) { return parseFlags("tamlo-connect", arguments); }

// All three variables are unset first, so settings in the environment of whoever runs the tests
// cannot change the expected defaults. The last two cases show that a stray word and "--" each end
// the flags, leaving a later --listen without effect.
TEST(Flags, SpellingsOfValues) {
  ScopedEnv env{{"TAMLO_CONNECT_LISTEN", nullptr},
                {"TAMLO_CONNECT_WEB_ORIGIN", nullptr},
                {"TAMLO_CONNECT_WEB_ORIGIN_SUFFIXES", nullptr}};
  const struct {
    std::vector<std::string> arguments;
    std::string listen, origin, suffixes;
    bool headless;
  } cases[] = {
      {{}, "127.0.0.1:47812", "", "", false},
      {{"-listen", "127.0.0.1:1"}, "127.0.0.1:1", "", "", false},
      {{"--listen=127.0.0.1:2"}, "127.0.0.1:2", "", "", false},
      {{"--web-origin", "https://a.example", "-web-origin-suffixes=.example"},
       "127.0.0.1:47812",
       "https://a.example",
       ".example",
       false},
      {{"--headless", "--listen", "[::1]:3"}, "[::1]:3", "", "", true},
      {{"-headless=false"}, "127.0.0.1:47812", "", "", false},
      {{"--listen", "127.0.0.1:4", "stray", "--listen", "ignored"}, "127.0.0.1:4", "", "", false},
      {{"--", "--listen", "ignored"}, "127.0.0.1:47812", "", "", false},
  };
  for (const auto& c : cases) {
    auto result = parse(c.arguments);
    ASSERT_FALSE(result.exit) << result.message;
    EXPECT_EQ(result.flags.listen, c.listen);
    EXPECT_EQ(result.flags.webOrigin, c.origin);
    EXPECT_EQ(result.flags.webOriginSuffixes, c.suffixes);
    EXPECT_EQ(result.flags.headless, c.headless);
  }
}

// No environment is pinned here, since neither the first line nor the help text looked for depends
// on the defaults.
TEST(Flags, HelpAndMistakesEndWithUsage) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of tamlo-connect:"},
      {{"--help"}, 0, "Usage of tamlo-connect:"},
      {{"--nope"}, 2, "flag provided but not defined: -nope"},
      {{"--listen"}, 2, "flag needs an argument: -listen"},
      {{"--headless=maybe"}, 2, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---listen=x"}, 2, "bad flag syntax: ---listen=x"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.arguments);
    ASSERT_TRUE(result.exit);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.message.substr(0, result.message.find('\n')), c.firstLine);
    // A fragment of one flag's help shows that the usage follows in every case, after an error
    // line as well as for -h.
    EXPECT_NE(result.message.find("comma-separated origin suffixes also trusted"), std::string::npos);
  }
}

TEST(Flags, DefaultsComeFromTheEnvironment) {
  {
    ScopedEnv env{{"TAMLO_CONNECT_LISTEN", " \t "}, {"TAMLO_CONNECT_WEB_ORIGIN", " https://a.example "}};
    auto result = parse({});
    EXPECT_EQ(result.flags.listen, "127.0.0.1:47812");         // blank leaves the default
    EXPECT_EQ(result.flags.webOrigin, " https://a.example ");  // as it is
  }
  {
    ScopedEnv env{{"TAMLO_CONNECT_LISTEN", " 127.0.0.1:9 "}, {"TAMLO_CONNECT_WEB_ORIGIN_SUFFIXES", ".a,.b"}};
    EXPECT_EQ(parse({}).flags.listen, " 127.0.0.1:9 ");
    EXPECT_EQ(parse({}).flags.webOriginSuffixes, ".a,.b");
    // An argument wins over the environment.
    EXPECT_EQ(parse({"--listen", "127.0.0.1:10"}).flags.listen, "127.0.0.1:10");
    auto help = parse({"-h"});
    // The default shown is the environment's value, spaces included, not the built-in address.
    EXPECT_NE(help.message.find("(default \" 127.0.0.1:9 \")"), std::string::npos) << help.message;
  }
}

TEST(SplitCSV, TrimsAndDropsEmptyPieces) {
  // The five commas make six pieces; four are empty or blank, and the two left come out trimmed
  // and in order.
  EXPECT_EQ(splitCSV(" , .a.example ,, \t,b.example , "), (std::vector<std::string>{".a.example", "b.example"}));
  EXPECT_TRUE(splitCSV("").empty());
  EXPECT_TRUE(splitCSV(" , ,").empty());
}

TEST(IsLoopbackHost, OnlyLoopback) {
  for (const char* host : {"localhost", "127.0.0.1", "127.200.1.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"LOCALHOST", "localhost.", "0.0.0.0", "::", "10.0.0.1", "192.0.2.1", "example.com", "",
                           "127.1", "[::1]", "::1%lo"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

// An error with spaces is put in quotes, while a single plain word stays bare. Searching within
// the line leaves whatever precedes the level unchecked.
TEST(StopRecord, QuotesTheErrorWhenNeeded) {
  const auto line = stopRecord(base::Error("parse --listen: address 127.0.0.1: missing port in address"));
  EXPECT_NE(
      line.find(" ERROR Quorin Rededez stopped error=\"parse --listen: address 127.0.0.1: missing port in address\"\n"),
      std::string::npos)
      << line;
  EXPECT_NE(stopRecord(base::Error("short")).find("error=short\n"), std::string::npos);
}

}  // namespace
}  // namespace tamlo
