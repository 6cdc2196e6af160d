#include "agent/http_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "agent/reply.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "platform/listen_socket.hpp"

namespace orv::agent::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lx = static_cast<char>(x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x);
           const auto ly = static_cast<char>(y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
           return lx == ly;
         });
}

const std::pair<std::string, std::string>* findField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (equalsNoCase(f.first, name)) return &f;
  }
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text bytes of a field value: visible characters, blanks, tabs and
// anything past ASCII. A NUL or another control byte would end the value
// early for one reader and not for another, so the request is refused.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Transfer-Encoding, when present, must be exactly one "chunked" (any
// letter case) on an HTTP/1.1 request: that is the one coding this server
// decodes; RFC 9112 has a request with any other refused and the connection
// closed.
bool framingSupported(const Fields& fields, unsigned version) {
  size_t count = 0;
  bool chunked = false;
  for (const auto& [name, value] : fields) {
    if (!equalsNoCase(name, "Transfer-Encoding")) continue;
    ++count;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    chunked = equalsNoCase(v, "chunked");
  }
  return count == 0 || (count == 1 && chunked && version == 11);
}

// The methods routes can be registered for; any other gets 405 once the
// guard has passed it.
bool knownMethod(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (m == k) return true;
  }
  return false;
}

Fields parseQuery(std::string_view q) {
  Fields out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string key = percentDecode(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Runs handlers. Threads beyond `resident` start when a task finds every
// thread busy, up to `max`, and end once the queue is empty, so a handler
// that blocks for seconds never holds up the next request. Past `max` tasks
// queue, at most `maxQueued` of them. Finished threads are joined on the next
// post and at shutdown.
class HandlerPool {
 public:
  HandlerPool(size_t resident, size_t max, size_t maxQueued)
      : resident_(std::max<size_t>(resident, 1)), max_(std::max(max, resident_)), maxQueued_(maxQueued) {}
  ~HandlerPool() { shutdown(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False when the task was not taken: the queue is full, or no thread runs
  // and none could be started (a thread limit of the system).
  bool post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopping_) return true;
    reapLocked();
    // Tasks a thread is about to take (idle ones, and ones just started)
    // are not waiting.
    const size_t taken = idle_ + starting_;
    const bool mayStart = live_ < max_;
    if (!mayStart && tasks_.size() >= taken + maxQueued_) return false;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > taken && mayStart && startLocked()) return true;
    // No new thread: the task waits for a running one, within the bound.
    if (live_ == 0 || tasks_.size() > taken + maxQueued_) {
      tasks_.pop_back();
      return false;
    }
    cv_.notify_one();
    return true;
  }

  // Lets running tasks finish, drops queued ones, joins every thread.
  void shutdown() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      tasks_.clear();
      all.swap(workers_);
    }
    cv_.notify_all();
    for (auto& w : all) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool startLocked() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t;
    try {
      t = std::thread([this, done] { loop(*done); });
    } catch (const std::system_error& e) {
      // Out of threads: the task waits for a running one, if any.
      logf("handler thread: {}", e.what());
      return false;
    }
    ++live_;
    ++starting_;
    workers_.push_back(Worker{std::move(t), std::move(done)});
    return true;
  }

  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop(std::atomic<bool>& done) {
    std::unique_lock lock(mu_);
    --starting_;
    while (!stopping_) {
      if (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      if (live_ > resident_) break;
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    --live_;
    done.store(true);
  }

  const size_t resident_;
  const size_t max_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t live_ = 0;
  size_t starting_ = 0;  // started, not yet looking for tasks
  bool stopping_ = false;
};

class Conn;

}  // namespace

struct Route {
  std::string method;
  PathPattern pattern;
  Handler handler;
};

struct Server::Impl {
  explicit Impl(Limits l) : limits(l), pool(l.residentHandlers, l.maxHandlers, l.maxQueuedRequests) {}

  Limits limits;
  // Declared before the pool: queued tasks hold connections whose sockets
  // belong to this context, so the pool ends first.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptPause{ioc};
  std::vector<Route> routes;
  PreRouting preRouting;
  HandlerPool pool;
  // Only touched on the event loop's thread.
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t nextConnID = 0;
  bool acceptErrorLogged = false;
  std::atomic<size_t> connCount{0};
  std::atomic<bool> serving{false};

  void accept();
  void onAccepted(const boost::system::error_code& ec, tcp::socket sock);
  // Closes the connection idle longest, else the oldest one still sending
  // its request; false when every connection is busy with a request.
  bool makeRoom();
  void dispatch(Request& req, Response& res) const;
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Where the connection is; `waiting` and `closing` ones may be closed to
  // make room, and failing those `reading` ones.
  enum class Stage { waiting, reading, handling, writing, closing };

  Conn(Server::Impl& srv, tcp::socket sock, uint64_t id) : srv_(srv), stream_(std::move(sock)), id_(id) {}

  void start() {
    boost::system::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peerAddr_ = peer.address().to_string();
      peerPort_ = peer.port();
    }
    readHeader();
  }

  Stage stage() const { return stage_; }
  Clock::time_point since() const { return since_; }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (srv_.conns.erase(id_) > 0) srv_.connCount.fetch_sub(1);
  }

 private:
  void enter(Stage s) {
    stage_ = s;
    since_ = Clock::now();
  }

  void readHeader() {
    enter(Stage::waiting);
    head_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.maxHeaderBytes));
    // The body limit is set once the guard has seen the header: a refusal
    // by origin or token comes before one by size. (Unset, the parser would
    // refuse every body.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(srv_.limits.idleTimeout);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) return readFailed(ec);
    enter(Stage::reading);
    auto& msg = parser_->get();
    req_ = std::make_shared<Request>();
    Request& req = *req_;
    Fields fields;
    for (const auto& f : msg) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const Refusal refusal = readHead(msg.method_string(), msg.target(), msg.version(), std::move(fields), req);
    req.remoteAddr = peerAddr_;
    req.remotePort = peerPort_;
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = req.method == "HEAD";
    if (refusal) return refuse(refusal.status, refusal.message);

    auto res = std::make_shared<Response>();
    if (srv_.preRouting && srv_.preRouting(req, *res) == Verdict::handled) {
      // The body was never read: on this connection it would be taken for
      // the next request.
      if (!parser_->is_done()) keepAlive_ = false;
      return write(std::move(res));
    }
    if (!knownMethod(req.method)) {
      if (!parser_->is_done()) keepAlive_ = false;
      writeError(*res, 405, "method not allowed");
      return write(std::move(res));
    }
    if (req.path.size() > srv_.limits.maxPathBytes) return refuse(414, "request path too long");
    if (parser_->is_done()) return handle(std::move(res));
    if (parser_->content_length().value_or(0) > srv_.limits.maxBodyBytes) {
      return refuse(413, "request body too large");
    }
    parser_->body_limit(srv_.limits.maxBodyBytes);
    res_ = std::move(res);
    if (equalsNoCase(req.header("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(srv_.limits.ioTimeout);
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
                          if (self->closed_) return;
                          if (wec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(srv_.limits.ioTimeout);
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec) return self->readFailed(ec);
                        self->req_->body = std::move(self->parser_->get().body());
                        self->handle(std::move(self->res_));
                      });
  }

  // A read that ended without a request: answer what can be answered,
  // close quietly when the peer left or stalled.
  void readFailed(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) return refuse(431, "request header fields too large");
    if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
    if (ec == bhttp::error::bad_content_length) return refuse(400, "invalid content length");
    if (ec == bhttp::error::bad_value) return refuse(400, "invalid header value");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return refuse(400, "bad request");
    }
    close();
  }

  // Answers with the JSON error reply and closes.
  void refuse(int status, const std::string& message) {
    keepAlive_ = false;
    if (version_ == 0) version_ = 11;
    auto res = std::make_shared<Response>();
    writeError(*res, status, message);
    write(std::move(res));
  }

  // Runs the route on the pool; `res` holds what the guard has set.
  void handle(std::shared_ptr<Response> res) {
    enter(Stage::handling);
    const bool taken = srv_.pool.post([self = shared_from_this(), req = req_, res = std::move(res)]() mutable {
      self->srv_.dispatch(*req, *res);
      asio::post(self->srv_.ioc, [self, res]() mutable {
        if (!self->closed_) self->write(std::move(res));
      });
    });
    if (!taken) refuse(503, "server busy");
  }

  void write(std::shared_ptr<Response> res) {
    enter(Stage::writing);
    if (equalsNoCase(res->header("Connection"), "close")) keepAlive_ = false;
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(version_);
    msg->result(static_cast<unsigned>(res->status));
    for (const auto& [name, value] : res->headers) {
      if (equalsNoCase(name, "Connection") || equalsNoCase(name, "Content-Length")) continue;
      msg->insert(name, value);
    }
    const bool bodyless = (res->status >= 100 && res->status < 200) || res->status == 204 || res->status == 304;
    if (!bodyless) {
      msg->content_length(res->body.size());
      if (!head_) msg->body() = std::move(res->body);
    }
    msg->keep_alive(keepAlive_);
    stream_.expires_after(srv_.limits.ioTimeout);
    bhttp::async_write(stream_, *msg,
                       [self = shared_from_this(), msg](const boost::system::error_code& ec, std::size_t) {
                         if (self->closed_) return;
                         if (ec) return self->close();
                         if (self->keepAlive_) return self->readHeader();
                         self->lingerClose();
                       });
  }

  // After the last reply: stop sending, then read and drop what the client
  // still sends for a short while, so closing with unread bytes does not
  // reset the connection before the client has read the reply.
  void lingerClose() {
    enter(Stage::closing);
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    drainBuf_.resize(16 * 1024);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(drainBuf_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              if (self->closed_) return;
                              self->drained_ += n;
                              constexpr size_t kMaxDrain = 8 << 20;
                              if (ec || self->drained_ > kMaxDrain) return self->close();
                              self->drain();
                            });
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Request> req_;
  std::shared_ptr<Response> res_;  // the guard's headers while the body is read
  std::vector<char> drainBuf_;  // only while closing: idle connections stay small
  size_t drained_ = 0;
  const uint64_t id_;
  std::string peerAddr_;
  int peerPort_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool closed_ = false;
  Stage stage_ = Stage::waiting;
  Clock::time_point since_ = Clock::now();
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(ioc, [this](const boost::system::error_code& ec, tcp::socket sock) {
    onAccepted(ec, std::move(sock));
  });
}

void Server::Impl::onAccepted(const boost::system::error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors, most likely: make room from the idle connections,
    // else wait a little rather than spin on the error.
    if (!acceptErrorLogged) {
      logf("accept: {}", ec.message());
      acceptErrorLogged = true;
    }
    if (makeRoom()) return accept();
    acceptPause.expires_after(std::chrono::milliseconds(100));
    acceptPause.async_wait([this](const boost::system::error_code& wec) {
      if (!wec) accept();
    });
    return;
  }
  acceptErrorLogged = false;
  if (conns.size() >= limits.maxConnections && !makeRoom()) {
    // Every connection is busy with a request: this one cannot be served.
    boost::system::error_code ignored;
    sock.close(ignored);
    return accept();
  }
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  const uint64_t id = nextConnID++;
  auto conn = std::make_shared<Conn>(*this, std::move(sock), id);
  conns.emplace(id, conn);
  connCount.fetch_add(1);
  conn->start();
  accept();
}

bool Server::Impl::makeRoom() {
  // A connection sending its request slowly holds a descriptor as long as an
  // idle one; unless it can be closed too, enough of them shut every new
  // client out.
  std::shared_ptr<Conn> idle, sending;
  for (const auto& [id, weak] : conns) {
    auto c = weak.lock();
    if (!c) continue;
    const Conn::Stage st = c->stage();
    std::shared_ptr<Conn>* pick = st == Conn::Stage::waiting || st == Conn::Stage::closing ? &idle
                                  : st == Conn::Stage::reading                             ? &sending
                                                                                           : nullptr;
    if (pick == nullptr) continue;
    if (!*pick || c->since() < (*pick)->since()) *pick = std::move(c);
  }
  auto& victim = idle ? idle : sending;
  if (!victim) return false;
  victim->close();
  return true;
}

void Server::Impl::dispatch(Request& req, Response& res) const {
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  std::vector<std::string> captures;
  for (const auto& r : routes) {
    if (r.method != method) continue;
    captures.clear();
    if (!r.pattern.match(req.path, captures)) continue;
    req.matches.clear();
    req.matches.push_back(req.path);
    for (auto& c : captures) req.matches.push_back(std::move(c));
    try {
      r.handler(req, res);
    } catch (const std::exception& e) {
      logf("{} {}: handler failed: {}", req.method, req.path, e.what());
      res = Response{};
      res.status = 500;
    }
    return;
  }
  res.status = 404;
}

namespace {

// The segments of "/a/b": "a", "b"; of "/": one empty segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

PathPattern::PathPattern(std::string_view pattern) {
  for (const auto seg : splitPath(pattern)) segments_.emplace_back(seg);
}

bool PathPattern::match(std::string_view path, std::vector<std::string>& captures) const {
  const auto segs = splitPath(path);
  if (segs.size() != segments_.size() || segs.empty()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segments_[i] == "*") {
      if (segs[i].empty()) return false;
      captures.emplace_back(segs[i]);
    } else if (segments_[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

Refusal readHead(std::string_view method, std::string_view target, unsigned version, Fields fields, Request& req) {
  req.method = std::string(method);
  req.target = std::string(target);
  const size_t q = target.find('?');
  req.path = percentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.params = parseQuery(target.substr(q + 1));
  req.headers = std::move(fields);
  if (!std::all_of(req.headers.begin(), req.headers.end(), [](const auto& f) { return validFieldValue(f.second); })) {
    return {400, "invalid header value"};
  }
  // A body framed by a coding this server does not decode would be read
  // as the next request.
  if (!framingSupported(req.headers, version)) return {501, "transfer encoding not implemented"};
  return {};
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

bool Request::hasHeader(std::string_view name) const { return findField(headers, name) != nullptr; }

std::string Request::header(std::string_view name) const {
  const auto* f = findField(headers, name);
  return f != nullptr ? f->second : std::string();
}

bool Request::hasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

std::string Request::param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.first == name) return p.second;
  }
  return {};
}

void Response::setHeader(std::string_view name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& f) { return equalsNoCase(f.first, name); }),
                headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  const auto* f = findField(headers, name);
  return f != nullptr ? f->second : std::string();
}

void Response::setContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  setHeader("Content-Type", std::string(contentType));
}

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() {
  stop();
  impl_->pool.shutdown();
}

void Server::route(std::string_view method, const std::string& pattern, Handler handler) {
  impl_->routes.push_back(Route{std::string(method), PathPattern(pattern), std::move(handler)});
}

void Server::setPreRouting(PreRouting pre) { impl_->preRouting = std::move(pre); }

Result<int> Server::bind(const std::string& host, int port) {
  Impl& s = *impl_;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare.empty()) {
    endpoints.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
  } else if (auto addr = asio::ip::make_address(bare, ec); !ec) {
    endpoints.emplace_back(addr, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(s.ioc);
    auto found = resolver.resolve(bare, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return Error::make(fmt::format("lookup {}: {}", bare, ec.message()));
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  boost::system::error_code last = boost::system::errc::make_error_code(boost::system::errc::address_not_available);
  std::string step = "bind";
  for (const auto& ep : endpoints) {
    s.acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      step = "socket";
      continue;
    }
    platform::setExclusiveListenOptions(static_cast<intptr_t>(s.acceptor.native_handle()));
    s.acceptor.bind(ep, ec);
    if (!ec) {
      step = "listen";
      s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      const int bound = s.acceptor.local_endpoint(ec).port();
      if (!ec) {
        s.accept();
        return bound;
      }
    }
    last = ec;
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
  }
  return Error::make(fmt::format("{}: {}", step, last.message()));
}

void Server::run() {
  impl_->serving.store(true);
  impl_->ioc.run();
  // Requests in flight finish before the caller goes on to free what their
  // handlers use.
  impl_->pool.shutdown();
  impl_->serving.store(false);
}

void Server::stop() { impl_->ioc.stop(); }

bool Server::running() const { return impl_->serving.load() && !impl_->ioc.stopped(); }

size_t Server::connectionCount() const { return impl_->connCount.load(); }

}  // namespace orv::agent::http
