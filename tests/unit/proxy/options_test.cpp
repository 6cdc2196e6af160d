#include <gtest/gtest.h>

#include "proxy/options.hpp"

namespace orv::proxy {
namespace {

// Rows fill this aggregate by position, so a field added or moved here means changing every row of
// the table below.
struct OptionCase {
  // Also the suffix of the generated test's name, so it must be unique in the table and use only
  // characters GoogleTest accepts there.
  const char* name;
  // The case's name, in GoogleTest's messages too (not the struct's bytes).
  friend void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> args;  // after the program name
  // Handed to parseOptions as its second argument. It counts only when -pass is absent: an
  // explicit empty "-pass=" still beats it.
  std::string envPass;
  std::string error;  // expected error text ("" = none)
  bool help;
  // Compared only when parsing succeeds without help; the other rows leave it as {}.
  ProxyOptions want;
};

ProxyOptions opts(std::string mode, std::string listen, std::string user, std::string pass, std::string upstream,
                  std::chrono::milliseconds dialTimeout = kTargetDialTimeout) {
  // The values go in by position and the first five are all strings, so a swapped pair would still
  // compile.
  return ProxyOptions{std::move(mode), std::move(listen), std::move(user), std::move(pass), std::move(upstream),
                      dialTimeout};
}

using std::chrono::milliseconds;

// Server defaults apart from the three counts.
ProxyOptions counts(size_t attemptsPerDial, size_t attemptsInFlight, size_t handshakesPerSource) {
  ProxyOptions o = opts("server", "", "", "", "");
  o.attemptsPerDial = attemptsPerDial;
  o.attemptsInFlight = attemptsInFlight;
  o.handshakesPerSource = handshakesPerSource;
  return o;
}

// The error for a count option's value that is not a whole number in range.
std::string badCount(const std::string& flag, const std::string& quoted) {
  return "invalid value " + quoted + " for flag -" + flag + ": want a whole number from 1 to 1000000";
}

// The error for a -dial-timeout value that is not a duration in range.
std::string badDuration(const std::string& quoted) {
  // The caller supplies the quotation marks as part of the argument: "\"30\"" yields: invalid
  // value "30" for flag -dial-timeout, and so on.
  return "invalid value " + quoted + " for flag -dial-timeout: want a duration from 1ms to 24h, such as 30s or 1500ms";
}

class OptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionsTest, Parses) {
  const auto& c = GetParam();
  std::vector<std::string> argv{"orv-proxy"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto parsed = parseOptions(argv, c.envPass);
  EXPECT_EQ(parsed ? std::string() : parsed.error().message(), c.error);
  if (!parsed) return;
  const auto& got = *parsed;
  EXPECT_EQ(got.help, c.help);
  if (!c.help) {
    EXPECT_EQ(got.options.mode, c.want.mode);
    EXPECT_EQ(got.options.listen, c.want.listen);
    EXPECT_EQ(got.options.user, c.want.user);
    EXPECT_EQ(got.options.pass, c.want.pass);
    EXPECT_EQ(got.options.upstream, c.want.upstream);
    EXPECT_EQ(got.options.dialTimeout.count(), c.want.dialTimeout.count());
    EXPECT_EQ(got.options.attemptsPerDial, c.want.attemptsPerDial);
    EXPECT_EQ(got.options.attemptsInFlight, c.want.attemptsInFlight);
    EXPECT_EQ(got.options.handshakesPerSource, c.want.handshakesPerSource);
  }
}

// The longest credential accepted; k256 below is one byte over and must be refused, from the
// command line or the environment.
const std::string k255(255, 'u');
const std::string k256(256, 'u');

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    ::testing::Values(
        OptionCase{"Defaults", {}, "", "", false, opts("server", "", "", "", "")},
        OptionCase{"SpaceAndEquals",
                   {"-mode", "client", "-listen=127.0.0.1:9", "-upstream", "h:1", "-user=a=b"},
                   "",
                   "",
                   false,
                   opts("client", "127.0.0.1:9", "a=b", "", "h:1")},
        OptionCase{"DoubleDash", {"--mode=client", "--pass", "p"}, "", "", false, opts("client", "", "", "p", "")},
        OptionCase{"LastOneWins", {"-user", "a", "-user", "b"}, "", "", false, opts("server", "", "b", "", "")},
        OptionCase{"ArgumentsAfterOptionsIgnored",
                   {"-user", "a", "extra", "-mode", "client"},
                   "",
                   "",
                   false,
                   opts("server", "", "a", "", "")},
        OptionCase{"PasswordFromEnvironment", {"-user", "a"}, "envpw", "", false, opts("server", "", "a", "envpw", "")},
        OptionCase{"CommandLinePasswordWins", {"-pass", "cli"}, "envpw", "", false, opts("server", "", "", "cli", "")},
        OptionCase{"EmptyCommandLinePasswordWins", {"-pass="}, "envpw", "", false, opts("server", "", "", "", "")},
        OptionCase{"CredentialsOf255Bytes", {"-user", k255, "-pass", k255}, "", "", false,
                   opts("server", "", k255, k255, "")},
        OptionCase{"UserTooLong", {"-user", k256}, "", "invalid value for flag -user: longer than 255 bytes", false, {}},
        OptionCase{"PasswordTooLong", {"-user", "a"}, k256,
                   "invalid value for flag -pass (or ORV_PROXY_PASS): longer than 255 bytes", false, {}},
        OptionCase{"Help", {"-h"}, "", "", true, {}},
        OptionCase{"HelpLong", {"-listen", "x", "-help"}, "", "", true, {}},
        OptionCase{"Unknown", {"-port", "1"}, "", "flag provided but not defined: -port", false, {}},
        OptionCase{"PrefixRefused", {"-up", "h:1"}, "", "flag provided but not defined: -up", false, {}},
        OptionCase{"HelpPrefixRefused", {"-hel"}, "", "flag provided but not defined: -hel", false, {}},
        OptionCase{"MissingValue", {"-mode"}, "", "flag needs an argument: -mode", false, {}},
        OptionCase{"DialTimeoutSeconds", {"-dial-timeout", "5s"}, "", "", false,
                   opts("server", "", "", "", "", milliseconds(5000))},
        OptionCase{"DialTimeoutMilliseconds", {"-dial-timeout=1500ms"}, "", "", false,
                   opts("server", "", "", "", "", milliseconds(1500))},
        OptionCase{"DialTimeoutFraction", {"-dial-timeout", "0.25s"}, "", "", false,
                   opts("server", "", "", "", "", milliseconds(250))},
        OptionCase{"DialTimeoutUnitsCombined", {"-dial-timeout", "1m30s"}, "", "", false,
                   opts("server", "", "", "", "", milliseconds(90000))},
        OptionCase{"DialTimeoutDay", {"-dial-timeout", "24h"}, "", "", false,
                   opts("server", "", "", "", "", milliseconds(86400000))},
        OptionCase{"DialTimeoutWithoutUnit", {"-dial-timeout", "30"}, "", badDuration("\"30\""), false, {}},
        OptionCase{"DialTimeoutZero", {"-dial-timeout", "0s"}, "", badDuration("\"0s\""), false, {}},
        OptionCase{"DialTimeoutNegative", {"-dial-timeout", "-5s"}, "", badDuration("\"-5s\""), false, {}},
        OptionCase{"DialTimeoutOverADay", {"-dial-timeout", "25h"}, "", badDuration("\"25h\""), false, {}},
        OptionCase{"DialTimeoutUnknownUnit", {"-dial-timeout", "5d"}, "", badDuration("\"5d\""), false, {}},
        OptionCase{"DialTimeoutNotANumber", {"-dial-timeout", "inf s"}, "", badDuration("\"inf s\""), false, {}},
        OptionCase{"CountDefaults", {}, "", "", false, counts(2, 1024, 256)},
        OptionCase{"CountsGiven",
                   {"-attempts-per-dial", "3", "-attempts-in-flight=5000", "-handshakes-per-source", "1"},
                   "",
                   "",
                   false,
                   counts(3, 5000, 1)},
        OptionCase{"CountLargest", {"-attempts-in-flight", "1000000"}, "", "", false, counts(2, 1000000, 256)},
        OptionCase{"CountZero", {"-attempts-per-dial", "0"}, "", badCount("attempts-per-dial", "\"0\""), false, {}},
        OptionCase{"CountTooLarge", {"-attempts-in-flight", "1000001"}, "",
                   badCount("attempts-in-flight", "\"1000001\""), false, {}},
        OptionCase{"CountNegative", {"-handshakes-per-source", "-1"}, "",
                   badCount("handshakes-per-source", "\"-1\""), false, {}},
        OptionCase{"CountNotANumber", {"-handshakes-per-source", "many"}, "",
                   badCount("handshakes-per-source", "\"many\""), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsageTest, ListsEveryOptionWithHelpAndDefault) {
  const auto text = usageText("orv-proxy");
  size_t at = 0;
  for (const char* piece :
       {"-mode string", "server | client (default \"server\")", "-listen string",
        "listen address (server default :1080, client default 127.0.0.1:1080)", "-user string",
        "username (server: required credential; client: upstream credential)", "-pass string", "password",
        "-upstream string", "client mode: upstream authenticated SOCKS5 host:port (the VPS server)",
        "-dial-timeout duration",
        "server mode: time allowed for reaching one target, name lookup and every address included (default 30s)",
        "-attempts-per-dial int",
        "server mode: connection attempts one target may have pending at once (fast fallback) (default 2)",
        "-attempts-in-flight int",
        "server mode: connection attempts pending across the relay above which each target gets one at a time "
        "(default 1024)",
        "-handshakes-per-source int",
        "handshakes one client address may hold before authenticating; its further connections are closed "
        "(default 256)"}) {
    const auto found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " in order in:\n" << text;
    at = found;
  }
}

}  // namespace
}  // namespace orv::proxy
