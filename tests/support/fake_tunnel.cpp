// Test program standing in for the Hysteria client: `client -c FILE`.
// Reads "socks5: listen:" and "server:" from FILE and serves SOCKS5 (no
// authentication, CONNECT only) on the listen address. Every target, name or
// address, is sent to a loopback service chosen by the target's port from
// ORV_FAKE_TUNNEL_ROUTES ("80=127.0.0.1:A,443=127.0.0.1:B"), so nothing is
// ever resolved or reached beyond loopback.
// The server host picks a behaviour: "exits.invalid" exits at once with
// status 3, "never-listens.invalid" sleeps without listening.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string trim(std::string s) {
  const auto a = s.find_first_not_of(" \t\"");
  const auto b = s.find_last_not_of(" \t\"\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

int connectTo(const std::string& hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hostport.substr(0, colon).c_str(), hostport.substr(colon + 1).c_str(), &hints, &res) != 0) {
    return -1;
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

void serveClient(int c, std::map<int, std::string> routes) {
  unsigned char hello[2];
  if (!readAll(c, hello, 2) || hello[0] != 5) return (void)::close(c);
  unsigned char methods[255];
  if (!readAll(c, methods, hello[1])) return (void)::close(c);
  const unsigned char choice[2] = {5, 0};
  if (!writeAll(c, choice, 2)) return (void)::close(c);
  unsigned char head[4];
  if (!readAll(c, head, 4) || head[1] != 1) return (void)::close(c);
  size_t addrLen = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    unsigned char n = 0;
    if (!readAll(c, &n, 1)) return (void)::close(c);
    addrLen = n;
  }
  unsigned char addr[256];
  unsigned char portBytes[2];
  if (addrLen == 0 || !readAll(c, addr, addrLen) || !readAll(c, portBytes, 2)) return (void)::close(c);
  const int port = portBytes[0] << 8 | portBytes[1];
  int up = -1;
  if (auto it = routes.find(port); it != routes.end()) up = connectTo(it->second);
  unsigned char reply[10] = {5, static_cast<unsigned char>(up >= 0 ? 0 : 5), 0, 1, 127, 0, 0, 1, 0, 0};
  if (!writeAll(c, reply, sizeof reply) || up < 0) {
    if (up >= 0) ::close(up);
    return (void)::close(c);
  }
  relay(c, up);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "client" || std::string(argv[2]) != "-c") {
    std::fprintf(stderr, "usage: %s client -c FILE\n", argv[0]);
    return 2;
  }
  std::ifstream conf(argv[3]);
  std::string line, listen, server;
  bool inSocks = false;
  while (std::getline(conf, line)) {
    if (line.rfind("server:", 0) == 0) server = trim(line.substr(7));
    if (line.rfind("socks5:", 0) == 0) inSocks = true;
    if (inSocks && line.find("listen:") != std::string::npos) listen = trim(line.substr(line.find("listen:") + 7));
  }
  std::fprintf(stderr, "fake tunnel: server=%s listen=%s\n", server.c_str(), listen.c_str());
  if (server.rfind("exits.invalid:", 0) == 0) return 3;
  if (server.rfind("never-listens.invalid:", 0) == 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  std::map<int, std::string> routes;
  if (const char* r = std::getenv("ORV_FAKE_TUNNEL_ROUTES")) {
    std::stringstream ss(r);
    std::string item;
    while (std::getline(ss, item, ',')) {
      const auto eq = item.find('=');
      if (eq != std::string::npos) routes[std::atoi(item.substr(0, eq).c_str())] = item.substr(eq + 1);
    }
  }
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return 2;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.substr(colon + 1).c_str())));
  if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &sa.sin_addr) != 1) return 2;
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 64) != 0) {
    std::perror("fake tunnel: listen");
    return 4;
  }
  for (;;) {
    const int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    std::thread(serveClient, c, routes).detach();
  }
}
