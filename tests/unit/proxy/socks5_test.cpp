// The server side of the handshake against real loopback connections: the
// client's bytes are written (and the connection optionally half-closed)
// before the step runs, then everything the step wrote is read back.
#include <gtest/gtest.h>

#include "proxy/socks5.hpp"
#include "proxy_test_util.hpp"

namespace orv::proxy {
namespace {

using testing::bytes;

// Both halves are compared in the table tests, so a step that returns the right error but still
// sends bytes fails its row, and so does one that succeeds without its answer.
struct StepOutcome {
  std::string error;    // empty on success
  std::string written;  // what the relay sent back
};

// Feeds `input` to a fresh connection, runs `step` on the relay's end, closes
// it and returns the error text and the bytes that reached the client.
template <class Step>
StepOutcome runStep(const std::string& input, bool closeAfterInput, Step step) {
  // Declared before the pair and the reader, so it is destroyed after them: sockets must not
  // outlive the context they belong to.
  asio::io_context io;
  testing::SocketPair pair(io);
  // This write is blocking and nothing reads the other end yet. That works because the handshake
  // inputs are short enough to fit in the socket buffers.
  asio::write(pair.client, asio::buffer(input));
  // Ends the sending direction alone, so the client can still read the answer. Rows that expect an
  // EOF text need it: otherwise the step would go on waiting for bytes instead of meeting the end
  // of the stream.
  if (closeAfterInput) pair.client.shutdown(tcp::socket::shutdown_send);
  StepOutcome out;
  HandshakeReader reader(pair.server);
  out.error = testing::runAwaitable(io, step(reader));
  // Gives the client its end of stream. It has to come before readAll, which collects bytes until
  // the stream ends.
  pair.server.close();
  out.written = testing::readAll(pair.client);
  return out;
}

// Reduces an Error to text so that steps returning a plain Error fit runStep. An Error converts to
// true when it holds a failure, so success becomes the empty string the tables use.
asio::awaitable<std::string> errorText(asio::awaitable<Error> a) {
  Error e = co_await std::move(a);
  co_return e ? e.message() : std::string();
}

struct GreetingCase {
  // Also becomes the last part of the test's name, so it must be unique within the table and made
  // of letters, digits or underscores.
  const char* name;
  // The case's name, in GoogleTest's messages too (not the struct's bytes).
  friend void PrintTo(const GreetingCase& c, std::ostream* os) { *os << c.name; }
  std::string input;
  // True in the rows where the step has to run out of input.
  bool close;
  // Decides which single method is acceptable: 2 when true, 0 when false. The client's order does
  // not matter: {2, 0} without auth still gets 0, and {2} alone is refused although the client
  // offered something.
  bool authRequired;
  std::string error;
  std::string written;
};

class GreetingTest : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(GreetingTest, NegotiatesMethod) {
  const auto& c = GetParam();
  // The lambda is an ordinary function that returns the coroutine, so nothing is kept in a frame
  // of its own. The reader and the case it refers to both outlive the run inside runStep.
  const auto out = runStep(c.input, c.close, [&](HandshakeReader& s) { return errorText(serverGreeting(s, c.authRequired)); });
  EXPECT_EQ(out.error, c.error);
  EXPECT_EQ(out.written, c.written);
}

// Goes with the bytes 5, 0xFF in each row that uses it: the client is told of the refusal before
// the step returns its error.
const std::string kNoAcceptable = "client offered no acceptable auth method";

// The two EOF texts tell where the stream stopped. "EOF" means exactly at the start of a field:
// {5, 1} has the whole two-byte head and none of the methods. "unexpected EOF" means inside one:
// {5} is half a head, and {5, 3, 0} has one method of three. A wrong version gets no answer, while
// a refused offer does.
INSTANTIATE_TEST_SUITE_P(
    Cases, GreetingTest,
    ::testing::Values(
        GreetingCase{"NoAuthOffered", bytes({5, 1, 0}), false, false, "", bytes({5, 0})},
        GreetingCase{"NoMethodsAtAll", bytes({5, 0}), false, false, kNoAcceptable, bytes({5, 0xFF})},
        GreetingCase{"AuthRequiredPicksUserPass", bytes({5, 2, 0, 2}), false, true, "", bytes({5, 2})},
        GreetingCase{"AuthRequiredOnlyNoAuth", bytes({5, 1, 0}), false, true, kNoAcceptable, bytes({5, 0xFF})},
        GreetingCase{"AuthRequiredOnlyGssapi", bytes({5, 1, 1}), false, true, kNoAcceptable, bytes({5, 0xFF})},
        GreetingCase{"NoAuthAmongSeveral", bytes({5, 2, 2, 0}), false, false, "", bytes({5, 0})},
        GreetingCase{"NoAuthNotOffered", bytes({5, 1, 2}), false, false, kNoAcceptable, bytes({5, 0xFF})},
        GreetingCase{"Socks4", bytes({4, 1, 0}), false, false, "not socks5", ""},
        GreetingCase{"ClosedBeforeMethods", bytes({5, 1}), true, false, "EOF", ""},
        GreetingCase{"ClosedInsideMethods", bytes({5, 3, 0}), true, false, "unexpected EOF", ""},
        GreetingCase{"ClosedAtOnce", "", true, false, "EOF", ""},
        GreetingCase{"ClosedAfterVersion", bytes({5}), true, false, "unexpected EOF", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct AuthCase {
  const char* name;
  // The case's name, in GoogleTest's messages too (not the struct's bytes).
  friend void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }
  // What the relay expects. What the client claims is encoded in the input, so the two can differ.
  std::string user, pass;  // configured
  std::string input;
  bool close;
  std::string error;
  std::string written;
};

// Each length goes into one byte, so neither string may exceed 255 characters; a longer one would
// be announced with the wrong length. For "alice" and "s3cret" the result is 1, 5, the name, 6,
// the password: 14 bytes.
std::string authRequest(const std::string& user, const std::string& pass, int version = 1) {
  std::string s;
  s.push_back(static_cast<char>(version));
  s.push_back(static_cast<char>(user.size()));
  s += user;
  s.push_back(static_cast<char>(pass.size()));
  s += pass;
  return s;
}

class AuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthTest, ChecksCredentials) {
  const auto& c = GetParam();
  const auto out = runStep(c.input, c.close, [&](HandshakeReader& s) { return errorText(serverAuth(s, c.user, c.pass)); });
  EXPECT_EQ(out.error, c.error);
  EXPECT_EQ(out.written, c.written);
  // The password never appears in an error text.
  if (!c.pass.empty()) {
    // An empty configured password is left out because find("") returns 0 for any text, which
    // would fail this check without anything having leaked.
    EXPECT_EQ(out.error.find(c.pass), std::string::npos);
  }
}

// The prefix rows catch a comparison that stops at the shorter string. The error names the user
// the client sent, "ali", not the configured one. A mismatch is answered with 1, 1, but a wrong
// version or a cut-off message with nothing. {1, 1, 'a'} ends just before the password length,
// hence the plain "EOF".
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthTest,
    ::testing::Values(
        AuthCase{"Accepted", "alice", "s3cret", authRequest("alice", "s3cret"), false, "", bytes({1, 0})},
        AuthCase{"WrongPassword", "alice", "s3cret", authRequest("alice", "s3creT"), false,
                 "auth failed for user alice", bytes({1, 1})},
        AuthCase{"UserIsPrefix", "alice", "s3cret", authRequest("ali", "s3cret"), false, "auth failed for user ali",
                 bytes({1, 1})},
        AuthCase{"PasswordIsPrefix", "alice", "s3cret", authRequest("alice", "s3c"), false,
                 "auth failed for user alice", bytes({1, 1})},
        AuthCase{"EmptyPasswordAccepted", "bob", "", authRequest("bob", ""), false, "", bytes({1, 0})},
        AuthCase{"EmptyPasswordExpected", "bob", "", authRequest("bob", "x"), false, "auth failed for user bob",
                 bytes({1, 1})},
        AuthCase{"WrongVersion", "alice", "s3cret", authRequest("alice", "s3cret", 5), false, "bad auth version", ""},
        AuthCase{"ClosedInsideName", "alice", "s3cret", bytes({1, 5, 'a', 'l'}), true, "unexpected EOF", ""},
        AuthCase{"ClosedBeforePasswordLength", "alice", "s3cret", bytes({1, 1, 'a'}), true, "EOF", ""},
        AuthCase{"ClosedAtOnce", "alice", "s3cret", "", true, "EOF", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct RequestCase {
  const char* name;
  // The case's name, in GoogleTest's messages too (not the struct's bytes).
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
  std::string input;
  bool close;
  std::string error;
  // Like the two fields after it, compared only when no error is expected; failing rows fill it
  // with 0.
  int cmd;
  std::string hostport;
  // The request from its address type byte to the port, that is, the input without its first three
  // bytes.
  std::string raw;
};

class RequestTest : public ::testing::TestWithParam<RequestCase> {};

// The text is the coroutine's result, so the request itself leaves through the reference. The
// caller's object must live until the coroutine has finished; on failure it is left untouched.
asio::awaitable<std::string> requestText(HandshakeReader& s, SocksRequest& out) {
  auto r = co_await readRequest(s);
  if (!r) co_return r.error().message();
  out = *r;
  co_return std::string();
}

TEST_P(RequestTest, ReadsRequest) {
  const auto& c = GetParam();
  SocksRequest req;
  const auto out = runStep(c.input, c.close, [&](HandshakeReader& s) { return requestText(s, req); });
  EXPECT_EQ(out.error, c.error);
  // Holds for successful rows too: reading a request sends nothing, so the answer is left to
  // whoever acts on it.
  EXPECT_EQ(out.written, "") << "a request error is never answered here";
  if (c.error.empty()) {
    EXPECT_EQ(req.cmd, c.cmd);
    EXPECT_EQ(req.hostport, c.hostport);
    EXPECT_EQ(req.raw, c.raw);
  }
}

// 2001:db8::1, whose run of zeros must come out shortened in the host text.
const std::string kV6Addr = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
// Ten zero bytes, two 0xff, then 10.1.2.3. The host text is expected in plain IPv4 form, while the
// raw bytes keep all sixteen.
const std::string kMappedAddr = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3});

// Ports are big-endian: 1, 0xBB is 256 + 187 = 443, and 0x1F, 0x90 is 31 * 256 + 144 = 8080. A
// name containing a colon gets brackets, as an IPv6 address does, so that the port can still be
// told apart. Commands 2 and 3 are read like 1; this step does not judge them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTest,
    ::testing::Values(
        RequestCase{"IPv4", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), false, "", 1, "127.0.0.1:80",
                    bytes({1, 127, 0, 0, 1, 0, 80})},
        RequestCase{"EmptyName", bytes({5, 1, 0, 3, 0, 0, 80}), false, "", 1, ":80", bytes({3, 0, 0, 80})},
        RequestCase{"NameKeptAsSent", bytes({5, 1, 0, 3, 5, 'E', 'x', '.', 'C', 'o', 1, 0xBB}), false, "", 1,
                    "Ex.Co:443", bytes({3, 5, 'E', 'x', '.', 'C', 'o', 1, 0xBB})},
        RequestCase{"IPv6", bytes({5, 1, 0, 4}) + kV6Addr + bytes({1, 0xBB}), false, "", 1, "[2001:db8::1]:443",
                    bytes({4}) + kV6Addr + bytes({1, 0xBB})},
        RequestCase{"IPv4MappedIPv6", bytes({5, 1, 0, 4}) + kMappedAddr + bytes({0, 80}), false, "", 1,
                    "10.1.2.3:80", bytes({4}) + kMappedAddr + bytes({0, 80})},
        RequestCase{"NameWithColon", bytes({5, 1, 0, 3, 3, 'a', ':', 'b', 0, 22}), false, "", 1, "[a:b]:22",
                    bytes({3, 3, 'a', ':', 'b', 0, 22})},
        RequestCase{"BindReadCompletely", bytes({5, 2, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}), false, "", 2,
                    "10.0.0.1:8080", bytes({1, 10, 0, 0, 1, 0x1F, 0x90})},
        RequestCase{"ReservedByteIgnored", bytes({5, 3, 7, 1, 1, 2, 3, 4, 0, 53}), false, "", 3, "1.2.3.4:53",
                    bytes({1, 1, 2, 3, 4, 0, 53})},
        RequestCase{"UnknownAtyp", bytes({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), false, "unknown ATYP 5", 0, "", ""},
        RequestCase{"AtypZero", bytes({5, 1, 0, 0}), false, "unknown ATYP 0", 0, "", ""},
        RequestCase{"WrongVersion", bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), false, "not socks5 request", 0, "", ""},
        RequestCase{"ClosedInsidePort", bytes({5, 1, 0, 1, 1, 2, 3, 4, 0}), true, "unexpected EOF", 0, "", ""},
        RequestCase{"ClosedBeforeName", bytes({5, 1, 0, 3}), true, "EOF", 0, "", ""},
        RequestCase{"ClosedInsideHeader", bytes({5, 1}), true, "unexpected EOF", 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that sends its whole handshake and its first data in one piece,
// with every field at its longest so that the reads run past the buffer: each
// step still takes exactly its own bytes, and what follows the request is
// left for the relay (partly in the reader, the remainder in the socket).
TEST(HandshakeReaderTest, OnePieceHandshakeIsTakenStepByStep) {
  // 255 is the most a one-byte length can announce. With these three fields the input comes to 805
  // bytes, 26 of them early data.
  const std::string user(255, 'u'), pass(255, 'p'), name(255, 'n');
  const std::string early = "first bytes for the target";
  std::string input = bytes({5, 2, 0, 2, 1, 255}) + user + bytes({255}) + pass;
  input += bytes({5, 1, 0, 3, 255}) + name + bytes({1, 0xBB}) + early;
  asio::io_context io;
  testing::SocketPair pair(io);
  asio::write(pair.client, asio::buffer(input));
  // Lets the readAll on the server's socket below come to an end.
  pair.client.shutdown(tcp::socket::shutdown_send);
  // One reader serves the three steps, because it may already hold bytes of the next message when
  // a step finishes. A new reader for each step would lose them.
  HandshakeReader reader(pair.server);
  // An Error that converts to false means success.
  EXPECT_FALSE(testing::runAwaitable(io, serverGreeting(reader, true)));
  EXPECT_FALSE(testing::runAwaitable(io, serverAuth(reader, user, pass)));
  auto req = testing::runAwaitable(io, readRequest(reader));
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->hostport, name + ":443");
  // Taken in a statement of its own because the operands of + have no fixed order, and these bytes
  // came before those still in the socket.
  const std::string kept(reader.rest());
  EXPECT_EQ(kept + testing::readAll(pair.server), early);
  // The method choice 5, 2 and the auth status 1, 0. A fixed count is read because the server's
  // end is still open, so there is no end of stream to read up to.
  EXPECT_EQ(testing::readExactly(pair.client, 4), bytes({5, 2, 1, 0}));
}

TEST(ReplyTest, AlwaysTenBytesWithZeroAddress) {
  for (uint8_t rep : {kRepSucceeded, kRepConnectFailed, kRepCommandUnsupported}) {
    // Replying needs no input, so the client sends nothing and stays open.
    const auto out = runStep("", false, [&](HandshakeReader& s) { return errorText(reply(s.socket(), rep)); });
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.written, bytes({5, rep, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(ReadNTest, ZeroBytesReadsNothing) {
  asio::io_context io;
  testing::SocketPair pair(io);
  // Two bytes are waiting, so a zero-length read that took any would show in the next read, which
  // must return both.
  asio::write(pair.client, asio::buffer(std::string("xy")));
  auto got = testing::runAwaitable(io, readN(pair.server, 0));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
  auto next = testing::runAwaitable(io, readN(pair.server, 2));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "xy");
}

TEST(ReadNTest, EndOfStreamIsRecognisable) {
  asio::io_context io;
  testing::SocketPair pair(io);
  pair.client.shutdown(tcp::socket::shutdown_send);
  auto got = testing::runAwaitable(io, readN(pair.server, 3));
  ASSERT_FALSE(got.ok());
  // Tested by the error's identity rather than its text, so callers can tell a stream that ended
  // before the first byte from other failures.
  EXPECT_TRUE(got.error().is(errEOF()));
}

}  // namespace
}  // namespace orv::proxy
