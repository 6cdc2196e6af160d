/*
 * Checks hashing, random bytes, loopback TCP probes and environment variables against the real
 * system, with no mocks. The environment tests change variables of the whole test process, so each
 * removes its own before it ends. The scoped-variable test also starts a child program, whose
 * captured output shows what was passed down.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/net.hpp"
#include "platform/portprobe.hpp"
#include "testkit.hpp"

namespace orv::platform {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // Splitting the input must not change the digest: "a" then "bc" hashes as "abc".
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Both buffers start as zeros, so a call that reported success without filling them would leave
  // them equal and fail below.
  unsigned char a[16] = {0}, b[16] = {0};
  ASSERT_FALSE(randomBytes(a, sizeof a));
  ASSERT_FALSE(randomBytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  // One pair differs only in length, the next only in its last byte, so neither a shared prefix
  // nor an equal length is enough.
  EXPECT_FALSE(constantTimeEqual("secret", "secret "));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("a", ""));
}

TEST(NetTest, TcpAcceptsSeesListener) {
  httplib::Server srv;
  // Binding already listens, so the system completes connections though the server's accept loop
  // is never run.
  const int port = srv.bind_to_any_port("127.0.0.1");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(tcpAccepts(addr, std::chrono::milliseconds(300)));
  srv.stop();
  EXPECT_FALSE(tcpAccepts("127.0.0.1:1", std::chrono::milliseconds(300)));
  EXPECT_FALSE(tcpAccepts("bad", std::chrono::milliseconds(300)));
}

TEST(NetTest, UnusedLoopbackPortCanBeListenedOn) {
  const uint16_t port = unusedLoopbackPort();
  // Port 0 asks the system for any free port, so probing it would prove nothing.
  ASSERT_NE(port, 0);
  EXPECT_TRUE(tcpListenable(port));
}

TEST(EnvTest, ExecutablePathAndVariables) {
  EXPECT_NE(executablePath().find("platform_test"), std::string::npos);
  setEnv("ORV_EMPTY_VAR", "");
  EXPECT_TRUE(hasEnv("ORV_EMPTY_VAR"));
  EXPECT_EQ(getEnv("ORV_EMPTY_VAR"), "");
  setEnv("ORV_EMPTY_VAR", "now set");
  EXPECT_EQ(getEnv("ORV_EMPTY_VAR"), "now set");
  unsetEnv("ORV_EMPTY_VAR");
  EXPECT_FALSE(hasEnv("ORV_EMPTY_VAR"));
  unsetEnv("ORV_EMPTY_VAR");  // unsetting what is unset is nothing
  EXPECT_FALSE(hasEnv("ORV_SURELY_UNSET_VAR"));
}

// A variable set for a scope is what a child sees, and the old state comes
// back afterwards, set or unset.
TEST(EnvTest, ScopedVariableReachesChildrenAndIsRestored) {
  setEnv("ORV_SCOPED_A", "before");
  unsetEnv("ORV_SCOPED_B");
  {
    testkit::ScopedEnv a("ORV_SCOPED_A", "inside");
    testkit::ScopedEnv b("ORV_SCOPED_B", "new");
    ProcessSpec spec;
    spec.program = testkit::testProgram("orv-test-sleeper");
    spec.args = {"--print-env", "ORV_SCOPED_A", "--print-env", "ORV_SCOPED_B", "--exit", "0"};
    spec.out = Stdio::capture;
    spec.err = Stdio::null;
    auto started = Process::start(spec);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ProcessGuard p(std::move(*started));
    auto out = p->readOutput();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "env ORV_SCOPED_A=inside\nenv ORV_SCOPED_B=new\n");
    // Nested on the same name: scopes unwind in reverse, so this one is undone before the outer
    // one brings back "before".
    testkit::ScopedEnv gone("ORV_SCOPED_A", std::nullopt);
    EXPECT_FALSE(hasEnv("ORV_SCOPED_A"));
  }
  EXPECT_EQ(getEnv("ORV_SCOPED_A"), "before");
  EXPECT_FALSE(hasEnv("ORV_SCOPED_B"));
  unsetEnv("ORV_SCOPED_A");
}

}  // namespace
}  // namespace orv::platform
