#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"

namespace orv::platform {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  unsigned char a[16] = {0}, b[16] = {0};
  ASSERT_FALSE(randomBytes(a, sizeof a));
  ASSERT_FALSE(randomBytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secret "));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("a", ""));
}

TEST(NetTest, TcpAcceptsSeesListener) {
  httplib::Server srv;
  const int port = srv.bind_to_any_port("127.0.0.1");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(tcpAccepts(addr, std::chrono::milliseconds(300)));
  srv.stop();
  EXPECT_FALSE(tcpAccepts("127.0.0.1:1", std::chrono::milliseconds(300)));
  EXPECT_FALSE(tcpAccepts("bad", std::chrono::milliseconds(300)));
}

TEST(EnvTest, ExecutablePathAndVariables) {
  EXPECT_NE(executablePath().find("platform_test"), std::string::npos);
  ::setenv("ORV_EMPTY_VAR", "", 1);
  EXPECT_TRUE(hasEnv("ORV_EMPTY_VAR"));
  EXPECT_EQ(getEnv("ORV_EMPTY_VAR"), "");
  EXPECT_FALSE(hasEnv("ORV_SURELY_UNSET_VAR"));
}

}  // namespace
}  // namespace orv::platform
