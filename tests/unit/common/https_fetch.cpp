// A GET with the programs' HTTP client as a release build compiles it (no
// test hooks): prints the status, or the error, and exits 0 only on 200.
#include <cstdio>

#include "common/http_client.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orv-test-https-fetch URL\n");
    return 2;
  }
  orv::http::Request req;
  req.url = argv[1];
  req.timeout = std::chrono::seconds(10);
  auto res = orv::http::send(req);
  if (!res.ok()) {
    std::printf("error: %s\n", res.error().message().c_str());
    return 1;
  }
  std::printf("status %ld\n", res->status);
  return res->status == 200 ? 0 : 1;
}
