// The SOCKS5 messages as bytes, without any connection: each parser against
// tables of whole, cut-off and malformed messages, and the messages the relay
// builds.
#include <gtest/gtest.h>

#include <functional>

#include "proxy/socks5_wire.hpp"
#include "proxy_test_util.hpp"

namespace orv::proxy {
namespace {

using testing::bytes;

// One parser's verdict in comparable form.
struct Verdict {
  ParseStatus status;
  // Counted from the start of the message, not from the end of the input: {5, 3, 0, 1} needs 5,
  // although just one byte is missing.
  size_t size = 0;        // complete: length taken; incomplete: length needed
  size_t fieldStart = 0;  // incomplete only
  std::string error;      // malformed only
  // Compares all four fields, so those that do not apply to a status have to stay at zero or empty
  // on both sides.
  bool operator==(const Verdict&) const = default;
};

// Lets GoogleTest print both verdicts when a comparison fails. The names are indexed by the enum's
// value, so their order has to follow the order of the ParseStatus enumerators.
std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  static const char* names[] = {"complete", "incomplete", "malformed"};
  return os << names[static_cast<int>(v.status)] << " size=" << v.size << " fieldStart=" << v.fieldStart
            << " error=\"" << v.error << "\"";
}

// Copies just the fields that mean something for the status and leaves the rest at their defaults.
// Whatever a parser leaves in the others therefore cannot make two equal verdicts differ.
template <class T>
Verdict verdictOf(const Parsed<T>& p) {
  Verdict v{p.status};
  if (p.complete()) v.size = p.size;
  if (p.incomplete()) {
    v.size = p.size;
    v.fieldStart = p.fieldStart;
  }
  if (p.malformed()) {
    v.error = p.error.message();
    // Checked here so that each malformed verdict in the tables also proves its error's kind, not
    // just its text. The expectation is non-fatal, and the verdict is still returned for
    // comparison.
    EXPECT_TRUE(p.error.is(errMalformedMessage())) << v.error;
  }
  return v;
}

Verdict complete(size_t size) { return {ParseStatus::complete, size, 0, ""}; }
// For example, needs(5, 2) says that the message must reach 5 bytes before parsing can go on, and
// that the field being waited for begins at offset 2.
Verdict needs(size_t size, size_t fieldStart) { return {ParseStatus::incomplete, size, fieldStart, ""}; }
Verdict malformed(std::string error) { return {ParseStatus::malformed, 0, 0, std::move(error)}; }

using AnyParser = std::function<Verdict(std::string_view)>;
// Hides the parser's result type, so parsers that return different Parsed<T> can stand in one
// table. T is deduced from the function passed in, and the pointer is captured by value, so the
// returned object depends on nothing local.
template <class T>
AnyParser judge(Parsed<T> (*parse)(std::string_view)) {
  return [parse](std::string_view in) { return verdictOf(parse(in)); };
}

struct VerdictCase {
  const char* name;
  // The case's name, in GoogleTest's messages too (not the struct's bytes).
  friend void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }
  AnyParser parse;
  // Owns its bytes; the view handed to the parser points into it and stays valid for the call.
  std::string input;
  Verdict want;
};

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, JudgesInput) {
  const auto& c = GetParam();
  EXPECT_EQ(c.parse(c.input), c.want);
}

const std::string kV6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// The needed size grows as lengths become known. {5, 3} announces three methods: 2 + 3 = 5,
// starting at 2. {1, 1, 'a', 3, 'x'} needs 4 + 3 = 7, starting at 4. A request asks for address
// and port separately, so an IPv4 one needs 8 from offset 4, then 10 from offset 8. A CONNECT
// reply treats them as one field: 10 from offset 4 at once. A failure reply is complete after its
// four-byte header, whatever its address type, and bytes after a whole message do not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerdictTest,
    ::testing::Values(
        // Greeting: 05 NMETHODS METHODS.
        VerdictCase{"GreetingEmpty", judge(parseGreeting), "", needs(2, 0)},
        VerdictCase{"GreetingVersionOnly", judge(parseGreeting), bytes({5}), needs(2, 0)},
        VerdictCase{"GreetingHeadOnly", judge(parseGreeting), bytes({5, 3}), needs(5, 2)},
        VerdictCase{"GreetingInsideMethods", judge(parseGreeting), bytes({5, 3, 0, 1}), needs(5, 2)},
        VerdictCase{"GreetingWhole", judge(parseGreeting), bytes({5, 2, 0, 2}), complete(4)},
        VerdictCase{"GreetingNoMethods", judge(parseGreeting), bytes({5, 0}), complete(2)},
        VerdictCase{"GreetingFollowedByMore", judge(parseGreeting), bytes({5, 1, 0, 1, 9, 9}), complete(3)},
        VerdictCase{"GreetingSocks4", judge(parseGreeting), bytes({4, 1, 0}), malformed("not socks5")},
        // A wrong version is judged only once its field is whole.
        VerdictCase{"GreetingSocks4FirstByte", judge(parseGreeting), bytes({4}), needs(2, 0)},
        // User/password: 01 ULEN UNAME PLEN PASSWD.
        VerdictCase{"UserPassHeadOnly", judge(parseUserPass), bytes({1, 2}), needs(4, 2)},
        VerdictCase{"UserPassBeforePasswordLength", judge(parseUserPass), bytes({1, 1, 'a'}), needs(4, 3)},
        VerdictCase{"UserPassInsidePassword", judge(parseUserPass), bytes({1, 1, 'a', 3, 'x'}), needs(7, 4)},
        VerdictCase{"UserPassWhole", judge(parseUserPass), bytes({1, 1, 'a', 1, 'x'}), complete(5)},
        VerdictCase{"UserPassBothEmpty", judge(parseUserPass), bytes({1, 0, 0}), complete(3)},
        VerdictCase{"UserPassWrongVersion", judge(parseUserPass), bytes({5, 1, 'a', 1, 'x'}),
                    malformed("bad auth version")},
        // Request: 05 CMD RSV ATYP DST.ADDR DST.PORT.
        VerdictCase{"RequestInsideHeader", judge(parseRequest), bytes({5, 1}), needs(4, 0)},
        VerdictCase{"RequestBeforeAddress", judge(parseRequest), bytes({5, 1, 0, 1}), needs(8, 4)},
        VerdictCase{"RequestBeforePort", judge(parseRequest), bytes({5, 1, 0, 1, 1, 2, 3, 4}), needs(10, 8)},
        VerdictCase{"RequestIPv4", judge(parseRequest), bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}), complete(10)},
        VerdictCase{"RequestIPv6", judge(parseRequest), bytes({5, 1, 0, 4}) + kV6 + bytes({1, 0xBB}), complete(22)},
        VerdictCase{"RequestBeforeNameLength", judge(parseRequest), bytes({5, 1, 0, 3}), needs(5, 4)},
        VerdictCase{"RequestInsideName", judge(parseRequest), bytes({5, 1, 0, 3, 4, 'a'}), needs(9, 5)},
        VerdictCase{"RequestEmptyName", judge(parseRequest), bytes({5, 1, 0, 3, 0, 0, 80}), complete(7)},
        VerdictCase{"RequestWrongVersion", judge(parseRequest), bytes({4, 1, 0, 1}), malformed("not socks5 request")},
        VerdictCase{"RequestUnknownAtyp", judge(parseRequest), bytes({5, 1, 0, 5}), malformed("unknown ATYP 5")},
        VerdictCase{"RequestAtypZero", judge(parseRequest), bytes({5, 1, 0, 0, 9}), malformed("unknown ATYP 0")},
        // The upstream's method choice: 05 METHOD.
        VerdictCase{"ChoiceCut", judge(parseMethodChoice), bytes({5}), needs(2, 0)},
        VerdictCase{"ChoiceWhole", judge(parseMethodChoice), bytes({5, 0xFF}), complete(2)},
        VerdictCase{"ChoiceNotSocks5", judge(parseMethodChoice), bytes({4, 0}), malformed("not socks5")},
        // The upstream's user/password status: the version byte is not judged.
        VerdictCase{"StatusCut", judge(parseUserPassStatus), bytes({1}), needs(2, 0)},
        VerdictCase{"StatusAnyVersion", judge(parseUserPassStatus), bytes({9, 0}), complete(2)},
        // The upstream's CONNECT reply.
        VerdictCase{"ReplyInsideHeader", judge(parseConnectReply), bytes({5, 0, 0}), needs(4, 0)},
        VerdictCase{"ReplyFailureEndsAtHeader", judge(parseConnectReply), bytes({5, 2, 0, 9}), complete(4)},
        VerdictCase{"ReplyIPv4Cut", judge(parseConnectReply), bytes({5, 0, 0, 1, 0, 0}), needs(10, 4)},
        VerdictCase{"ReplyIPv4", judge(parseConnectReply), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), complete(10)},
        VerdictCase{"ReplyIPv6", judge(parseConnectReply), bytes({5, 0, 0, 4}) + kV6 + bytes({0, 0}), complete(22)},
        VerdictCase{"ReplyNameLength", judge(parseConnectReply), bytes({5, 0, 0, 3}), needs(5, 4)},
        VerdictCase{"ReplyNameCut", judge(parseConnectReply), bytes({5, 0, 0, 3, 2, 'a'}), needs(9, 5)},
        VerdictCase{"ReplyName", judge(parseConnectReply), bytes({5, 0, 0, 3, 2, 'a', 'b', 0, 1}), complete(9)},
        VerdictCase{"ReplyVersionNotJudged", judge(parseConnectReply), bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
                    complete(10)},
        VerdictCase{"ReplyBadAtyp", judge(parseConnectReply), bytes({5, 0, 0, 2, 0, 0}),
                    malformed("bad reply ATYP")}),
    [](const auto& info) { return std::string(info.param.name); });

// Every whole message is incomplete at each shorter length, asking for more
// than it has and never for more than the whole, so an I/O loop that reads
// what the parser asks for takes exactly the message.
struct WholeMessage {
  const char* name;
  // The case's name, in GoogleTest's messages too (not the struct's bytes).
  friend void PrintTo(const WholeMessage& c, std::ostream* os) { *os << c.name; }
  AnyParser parse;
  // Exactly one message with nothing after it, since its length is what the parser must report as
  // taken.
  std::string message;
};

class PrefixTest : public ::testing::TestWithParam<WholeMessage> {};

TEST_P(PrefixTest, EveryPrefixAsksForMore) {
  const auto& c = GetParam();
  // Establishes that the sample is valid and whole; without that, the prefix checks below would
  // prove little.
  EXPECT_EQ(c.parse(c.message), complete(c.message.size()));
  // Starts at 0, so empty input is covered, and stops before the full length. For the greeting {5,
  // 3, 0, 1, 2}, prefixes of 0 and 1 ask for 2 bytes, and those of 2, 3 and 4 ask for 5.
  for (size_t n = 0; n < c.message.size(); ++n) {
    const Verdict v = c.parse(std::string_view(c.message).substr(0, n));
    // Fatal, because size and fieldStart have the meaning checked below only in an incomplete
    // verdict.
    ASSERT_EQ(v.status, ParseStatus::incomplete) << "prefix of " << n;
    // Guarantees progress: a parser content with what it already has, yet still incomplete, would
    // keep a reading loop going round without reading.
    EXPECT_GT(v.size, n) << "prefix of " << n;
    // Asking for more would take bytes of the next message, or wait for bytes the peer has no
    // reason to send.
    EXPECT_LE(v.size, c.message.size()) << "prefix of " << n;
    // A field can be waited for only once everything before it has arrived. When the two are equal
    // the input stops between fields; when n is larger it stops inside one. The connection tests
    // see that difference as "EOF" and "unexpected EOF".
    EXPECT_LE(v.fieldStart, n) << "prefix of " << n;
  }
}

// Most samples have a part whose length is known only after an earlier byte has been read.
// RequestName shows the steps: 4 bytes for the header, 5 to include the name's length, then 8 to
// include the three-letter name.
INSTANTIATE_TEST_SUITE_P(
    Messages, PrefixTest,
    ::testing::Values(
        WholeMessage{"Greeting", judge(parseGreeting), bytes({5, 3, 0, 1, 2})},
        WholeMessage{"UserPass", judge(parseUserPass), bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'})},
        WholeMessage{"RequestName", judge(parseRequest), bytes({5, 1, 0, 3, 3, 'a', '.', 'b', 1, 0xBB})},
        WholeMessage{"RequestIPv6", judge(parseRequest), bytes({5, 1, 0, 4}) + kV6 + bytes({0, 80})},
        WholeMessage{"MethodChoice", judge(parseMethodChoice), bytes({5, 2})},
        WholeMessage{"ConnectReplyName", judge(parseConnectReply), bytes({5, 0, 0, 3, 1, 'x', 0, 80})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5WireTest, GreetingListsOfferedMethods) {
  // 0x80 is in the list because it is negative where char is signed, so a lookup that forgot to
  // convert it would miss it.
  const auto g = parseGreeting(bytes({5, 3, 0, 2, 0x80}));
  ASSERT_TRUE(g.complete());
  EXPECT_TRUE(g.value.offers(kMethodNoAuth));
  EXPECT_TRUE(g.value.offers(kMethodUserPass));
  EXPECT_TRUE(g.value.offers(0x80));
  EXPECT_FALSE(g.value.offers(0x01));
  // 0xFF is the relay's refusal code and was not in the list, so it must not be reported as
  // offered.
  EXPECT_FALSE(g.value.offers(kMethodNone));
}

TEST(Socks5WireTest, UserPassFieldsAsRawBytes) {
  // A zero byte inside the name shows that the length alone delimits it; code treating it as a C
  // string would stop after 'a'. The 0xFF checks that high bytes pass unchanged.
  const std::string user = bytes({'a', 0, 0xFF});
  const auto r = parseUserPass(bytes({1, 3}) + user + bytes({0}));
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(r.value.user, user);
  EXPECT_EQ(r.value.pass, "");
}

// Shares its name with a different struct in the connection tests. Both sit in unnamed namespaces,
// so each belongs to its own source file and they do not clash.
struct RequestCase {
  const char* name;
  // The case's name, in GoogleTest's messages too (not the struct's bytes).
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
  // Has to be exactly one whole request, as the raw bytes are compared with everything after its
  // third byte.
  std::string input;
  int cmd;
  std::string hostport;
};

class RequestFieldsTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestFieldsTest, FormsHostPortAndKeepsRaw) {
  const auto& c = GetParam();
  const auto r = parseRequest(c.input);
  // Fatal, since the fields below are meaningful only for a complete message.
  ASSERT_TRUE(r.complete()) << r.error.message();
  EXPECT_EQ(r.value.cmd, c.cmd);
  EXPECT_EQ(r.value.hostport, c.hostport);
  // Drops version, command and reserved byte. The rest is in the form connectRequest takes, so a
  // request can be passed on without encoding its address again.
  EXPECT_EQ(r.value.raw, c.input.substr(3)) << "ATYP to the end, exactly as received";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFieldsTest,
    ::testing::Values(
        RequestCase{"IPv4", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), 1, "127.0.0.1:80"},
        RequestCase{"IPv6", bytes({5, 1, 0, 4}) + kV6 + bytes({1, 0xBB}), 1, "[2001:db8::1]:443"},
        RequestCase{"IPv4Mapped",
                    bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 0, 80}), 1,
                    "10.1.2.3:80"},
        RequestCase{"NameUnchanged", bytes({5, 1, 0, 3, 4, 'E', 'x', '.', 'C', 0xFF, 0xFF}), 1, "Ex.C:65535"},
        RequestCase{"NameWithColon", bytes({5, 1, 0, 3, 3, 'a', ':', 'b', 0, 22}), 1, "[a:b]:22"},
        RequestCase{"EmptyName", bytes({5, 1, 0, 3, 0, 0, 80}), 1, ":80"},
        RequestCase{"UdpAssociateAsReceived", bytes({5, 3, 7, 1, 1, 2, 3, 4, 0, 53}), 3, "1.2.3.4:53"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5WireTest, ConnectReplyCarriesItsCode) {
  const auto ok = parseConnectReply(bytes({5, 0, 0, 1, 9, 9, 9, 9, 0, 1}));
  ASSERT_TRUE(ok.complete());
  EXPECT_EQ(ok.value.rep, kRepSucceeded);
  // Four bytes are enough here although the address type announces an IPv4 address: with a nonzero
  // code the parser does not wait for one. The code is still handed over, so the caller can report
  // it.
  const auto refused = parseConnectReply(bytes({5, 2, 0, 1}));
  ASSERT_TRUE(refused.complete());
  EXPECT_EQ(refused.value.rep, 2);
}

// The expected bytes are written out literally. A mistake made alike in a builder and its parser
// would pass a round trip, but not this comparison.
TEST(Socks5WireTest, BuildsTheMessagesItSends) {
  EXPECT_EQ(methodChoice(kMethodUserPass), bytes({5, 2}));
  EXPECT_EQ(methodChoice(kMethodNone), bytes({5, 0xFF}));
  EXPECT_EQ(userPassStatus(true), bytes({1, 0}));
  EXPECT_EQ(userPassStatus(false), bytes({1, 1}));
  // The second byte is the code, here 5. The address type is IPv4, with four zero bytes for the
  // address and two for the port.
  EXPECT_EQ(replyMessage(kRepConnectFailed), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(methodOffer(kMethodNoAuth), bytes({5, 1, 0}));
  // An empty password still gets its length byte, so the message ends in 0.
  EXPECT_EQ(userPassMessage("al", ""), bytes({1, 2, 'a', 'l', 0}));
  // The argument already runs from address type to port; the builder only puts 5, 1, 0 in front of
  // it.
  EXPECT_EQ(connectRequest(bytes({3, 1, 'x', 0, 80})), bytes({5, 1, 0, 3, 1, 'x', 0, 80}));
}

// What the relay builds, the parsers of the other side read back.
TEST(Socks5WireTest, BuiltMessagesParseBack) {
  // The longest fields the format can carry, 1 + 1 + 255 + 1 + 255 = 513 bytes. The length byte is
  // 0xFF, so a parser reading it as a signed char would get -1.
  const auto up = parseUserPass(userPassMessage(std::string(255, 'u'), std::string(255, 'p')));
  ASSERT_TRUE(up.complete());
  EXPECT_EQ(up.value.user, std::string(255, 'u'));
  EXPECT_EQ(up.value.pass, std::string(255, 'p'));
  const auto choice = parseMethodChoice(methodChoice(kMethodUserPass));
  ASSERT_TRUE(choice.complete());
  EXPECT_EQ(choice.value, kMethodUserPass);
  // The failure status is used because its value is nonzero, so a result left at zero would not
  // pass for it.
  const auto status = parseUserPassStatus(userPassStatus(false));
  ASSERT_TRUE(status.complete());
  EXPECT_EQ(status.value, kUserPassFailure);
  const auto reply = parseConnectReply(replyMessage(kRepSucceeded));
  ASSERT_TRUE(reply.complete());
  // Ties the constant to what the builder really produces and the parser really takes.
  EXPECT_EQ(reply.size, kReplySize);
  // The seven bytes given become a ten-byte request, and 0x1F, 0x90 must come back as port 8080.
  const auto req = parseRequest(connectRequest(bytes({1, 10, 0, 0, 1, 0x1F, 0x90})));
  ASSERT_TRUE(req.complete());
  EXPECT_EQ(req.value.hostport, "10.0.0.1:8080");
}

}  // namespace
}  // namespace orv::proxy
