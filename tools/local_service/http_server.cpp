#include "local_service/http_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace quarn::local_service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kMaxQueuedRequests = 16;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kShutdownTimeout = std::chrono::seconds(2);

class Session;

// A scheduled task: the timer and the flag that keeps a cancelled task from running.
struct TimerEntry {
  explicit TimerEntry(net::io_context& io) : timer(net::make_strand(io)) {}
  net::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

}  // namespace

struct HttpServer::Impl {
  Impl(const TlsIdentity& identity, RequestHandler h, int threads)
      : handler(std::move(h)), thread_count(threads < 1 ? 1 : threads), acceptor_strand(net::make_strand(io)),
        acceptor(acceptor_strand) {
    SSL_CTX_set_min_proto_version(ssl_context.native_handle(), TLS1_2_VERSION);
    ssl_context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                            net::ssl::context::no_sslv3 | net::ssl::context::single_dh_use);
    std::string chain = identity.server_certificate_pem + identity.ca_certificate_pem;
    ssl_context.use_certificate_chain(net::buffer(chain));
    ssl_context.use_private_key(net::buffer(identity.server_key_pem), net::ssl::context::pem);
  }

  void open_acceptor();
  void do_accept();
  void on_accept(error_code ec, tcp::socket socket);
  void close_acceptor();
  void close_sessions();

  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::ssl::context ssl_context{net::ssl::context::tls_server};
  RequestHandler handler;
  int thread_count;
  std::vector<std::thread> threads;
  net::strand<net::io_context::executor_type> acceptor_strand;
  tcp::acceptor acceptor;  // used on acceptor_strand (and before the threads start)
  tcp::endpoint endpoint;
  std::atomic<bool> offline{false};
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> handshakes{0};
  std::atomic<std::uint64_t> requests{0};

  std::mutex sessions_mutex;  // guards sessions, next_session_id, peak_sessions, timers
  std::condition_variable sessions_cv;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::uint64_t next_session_id = 1;
  std::size_t peak_sessions = 0;
  std::set<std::shared_ptr<TimerEntry>> timers;
};

namespace {

// The answer slot of one request.
class Channel : public ReplyChannel, public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  void send(HttpResponse response) override;
  void set_abandon_handler(std::function<void()> handler) override {
    bool run_now = false;
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) run_now = !sent_;
      else handler_ = std::move(handler);
    }
    if (run_now && handler) handler();
  }
  bool abandoned() const override {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  // Called on the session's strand when the connection closes.
  void abandon() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return;
      abandoned_ = true;
      if (!sent_) handler = std::move(handler_);
      handler_ = nullptr;
    }
    if (handler) handler();
  }

 private:
  std::weak_ptr<Session> session_;
  mutable std::mutex mutex_;  // guards sent_, abandoned_, handler_
  bool sent_ = false;
  bool abandoned_ = false;
  std::function<void()> handler_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server), id_(id), stream_(std::move(socket), server.ssl_context),
        delay_timer_(stream_.get_executor()) {}

  ~Session() {
    std::lock_guard lock(server_.sessions_mutex);
    server_.sessions.erase(id_);
    server_.sessions_cv.notify_all();
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->stream_).expires_after(kHandshakeTimeout);
      self->stream_.async_handshake(net::ssl::stream_base::server,
                                    [self](error_code ec) { self->on_handshake(ec); });
    });
  }

  void close_from_outside() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close_abruptly(); });
  }

  void on_reply(const std::shared_ptr<Channel>& channel, HttpResponse response) {
    for (auto& slot : slots_) {
      if (slot.channel == channel) {
        slot.response = std::move(response);
        break;
      }
    }
    maybe_write();
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  struct Slot {
    std::shared_ptr<Channel> channel;
    std::optional<HttpResponse> response;
    bool head = false;
    bool keep_alive = true;
  };

  void on_handshake(error_code ec) {
    if (ec) return close_abruptly();
    ++server_.handshakes;
    beast::get_lowest_layer(stream_).expires_never();
    do_read();
  }

  void do_read() {
    if (closed_ || reading_ || read_closed_) return;
    if (slots_.size() >= kMaxQueuedRequests) return;  // resumed when an answer is written
    reading_ = true;
    parser_.emplace();
    // Boost 1.74 treats an unset limit (boost::none) as smaller than any length: use a huge one.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(256 * 1024);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec) return on_read_error();
    const auto& header = parser_->get();
    auto expect = header[http::field::expect];
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue") && !writing_ && slots_.empty()) {
      writing_ = true;
      write_buffer_ = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(write_buffer_), [self = shared_from_this()](error_code wec, std::size_t) {
        self->writing_ = false;
        if (wec) return self->close_abruptly();
        self->maybe_write();
      });
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code rec, std::size_t) { self->on_read(rec); });
  }

  void on_read(error_code ec) {
    reading_ = false;
    if (ec) return on_read_error();
    ++server_.requests;
    auto message = parser_->release();
    parser_.reset();

    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::string_view target = request.target;
    auto q = target.find('?');
    request.path = url_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) {
      request.query_string = std::string(target.substr(q + 1));
      request.query = parse_query(request.query_string);
    }
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.connection_id = id_;

    Slot slot;
    slot.channel = std::make_shared<Channel>(weak_from_this());
    slot.head = message.method() == http::verb::head;
    slot.keep_alive = message.keep_alive();
    auto channel = slot.channel;
    slots_.push_back(std::move(slot));
    try {
      server_.handler(std::move(request), channel);
    } catch (const std::exception& e) {
      std::cerr << "quarn-local-service: handler failed: " << e.what() << "\n";
      channel->send(HttpResponse::text(500, "text/plain", "internal error"));
    } catch (...) {
      channel->send(HttpResponse::text(500, "text/plain", "internal error"));
    }
    if (slots_.back().keep_alive) do_read();
  }

  void on_read_error() {
    reading_ = false;
    read_closed_ = true;
    // The client went away (or sent garbage): nobody waits for the answers still owed.
    if (!writing_) close_abruptly();
  }

  void maybe_write() {
    if (closed_ || writing_ || slots_.empty() || !slots_.front().response) return;
    Slot& slot = slots_.front();
    HttpResponse& response = *slot.response;
    if (response.transport.delay.count() > 0) {
      auto delay = response.transport.delay;
      response.transport.delay = std::chrono::milliseconds(0);
      writing_ = true;
      delay_timer_.expires_after(delay);
      delay_timer_.async_wait([self = shared_from_this()](error_code ec) {
        self->writing_ = false;
        if (ec) return;
        self->maybe_write();
      });
      return;
    }
    if (response.transport.drop == TransportFault::Drop::before_response) return close_abruptly();

    std::string body = std::move(response.body);
    if (response.transport.truncate_body && *response.transport.truncate_body < body.size()) {
      body.resize(*response.transport.truncate_body);
    }
    const bool close_after = response.close_connection || !slot.keep_alive || read_closed_;
    std::size_t length = body.size();
    write_buffer_ = serialize_head(response, length, close_after);
    drop_after_write_ = false;
    if (response.transport.drop == TransportFault::Drop::mid_body) {
      body.resize(body.size() / 2);
      drop_after_write_ = true;
    }
    if (!slot.head) write_buffer_ += body;
    close_after_write_ = close_after;
    writing_ = true;
    net::async_write(stream_, net::buffer(write_buffer_),
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_write(ec); });
  }

  static std::string serialize_head(const HttpResponse& response, std::size_t length, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
    auto reason = http::obsolete_reason(http::int_to_status(response.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    bool has_server = false;
    for (const auto& [name, value] : response.headers) {
      if (iequals(name, "Content-Length") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) {
        continue;
      }
      if (iequals(name, "Server")) has_server = true;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (!has_server) out += "Server: quarn-local-service\r\n";
    if (response.status >= 200 && response.status != 204 && response.status != 304) {
      out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  void on_write(error_code ec) {
    writing_ = false;
    if (closed_) return;  // closed meanwhile (stop, offline): the answers owed are gone
    if (ec || drop_after_write_) return close_abruptly();
    slots_.pop_front();
    if (close_after_write_) return close_gracefully();
    if (read_closed_ && slots_.empty()) return close_abruptly();
    do_read();
    maybe_write();
  }

  void close_gracefully() {
    if (closed_) return;
    closed_ = true;
    abandon_all();
    beast::get_lowest_layer(stream_).expires_after(kShutdownTimeout);
    stream_.async_shutdown([self = shared_from_this()](error_code) {
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

  void close_abruptly() {
    if (!closed_) {
      closed_ = true;
      abandon_all();
    }
    error_code ignored;
    delay_timer_.cancel();
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }

  void abandon_all() {
    auto slots = std::move(slots_);
    slots_.clear();
    for (auto& slot : slots) slot.channel->abandon();
  }

  HttpServer::Impl& server_;
  std::uint64_t id_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::deque<Slot> slots_;
  std::string write_buffer_;
  net::steady_timer delay_timer_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool read_closed_ = false;
  bool close_after_write_ = false;
  bool drop_after_write_ = false;
};

void Channel::send(HttpResponse response) {
  {
    std::lock_guard lock(mutex_);
    if (sent_ || abandoned_) return;
    sent_ = true;
  }
  auto session = session_.lock();
  if (!session) return;
  net::post(session->executor(), [session, self = shared_from_this(), r = std::move(response)]() mutable {
    session->on_reply(self, std::move(r));
  });
}

}  // namespace

void HttpServer::Impl::open_acceptor() {
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  endpoint = acceptor.local_endpoint();
  do_accept();
}

void HttpServer::Impl::do_accept() {
  acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void HttpServer::Impl::on_accept(error_code ec, tcp::socket socket) {
  if (ec) {
    if (acceptor.is_open() && ec != net::error::operation_aborted) do_accept();
    return;
  }
  ++connections;
  if (offline || !running) {
    error_code ignored;
    socket.close(ignored);
  } else {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(sessions_mutex);
      std::uint64_t id = next_session_id++;
      session = std::make_shared<Session>(*this, std::move(socket), id);
      sessions.emplace(id, session);
      peak_sessions = std::max(peak_sessions, sessions.size());
    }
    session->start();
  }
  if (acceptor.is_open()) do_accept();
}

void HttpServer::Impl::close_acceptor() {
  error_code ignored;
  acceptor.close(ignored);
}

void HttpServer::Impl::close_sessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessions_mutex);
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->close_from_outside();
}

HttpServer::HttpServer(const TlsIdentity& identity, RequestHandler handler, int io_threads)
    : impl_(std::make_shared<Impl>(identity, std::move(handler), io_threads)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start(const std::string& host, std::uint16_t port) {
  if (impl_->running.exchange(true)) return;
  impl_->endpoint = tcp::endpoint(net::ip::make_address(host), port);
  impl_->open_acceptor();
  impl_->work.emplace(impl_->io.get_executor());
  for (int i = 0; i < impl_->thread_count; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      for (;;) {
        try {
          impl->io.run();
          return;
        } catch (const std::exception& e) {
          std::cerr << "quarn-local-service: I/O thread caught: " << e.what() << "\n";
        } catch (...) {
          std::cerr << "quarn-local-service: I/O thread caught an unknown exception\n";
        }
      }
    });
  }
}

void HttpServer::stop() {
  if (!impl_->running.exchange(false)) return;
  net::post(impl_->acceptor_strand, [impl = impl_.get()] { impl->close_acceptor(); });
  impl_->close_sessions();
  {
    std::vector<std::shared_ptr<TimerEntry>> timers;
    {
      std::lock_guard lock(impl_->sessions_mutex);
      timers.assign(impl_->timers.begin(), impl_->timers.end());
    }
    for (auto& t : timers) {
      t->cancelled = true;
      net::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
    }
  }
  {
    std::unique_lock lock(impl_->sessions_mutex);
    impl_->sessions_cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->sessions.empty(); });
  }
  impl_->work.reset();
  // Every socket and timer is closed, so the I/O threads run out of work; the stop is a backstop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!impl_->io.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

std::uint16_t HttpServer::port() const { return impl_->endpoint.port(); }

void HttpServer::set_offline(bool offline) {
  if (impl_->offline.exchange(offline) == offline) return;
  // Called from an I/O thread (the control API), the change is made without waiting for it.
  const bool wait = !impl_->io.get_executor().running_in_this_thread();
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  net::post(impl_->acceptor_strand, [impl = impl_.get(), offline, done] {
    try {
      if (offline) {
        impl->close_acceptor();
      } else {
        impl->acceptor = tcp::acceptor(impl->acceptor_strand);
        impl->open_acceptor();
      }
      done->set_value();
    } catch (const std::exception& e) {
      std::cerr << "quarn-local-service: cannot listen again: " << e.what() << "\n";
      done->set_exception(std::current_exception());
    }
  });
  if (offline) impl_->close_sessions();
  if (wait) future.get();
}

bool HttpServer::offline() const { return impl_->offline; }

ServerCounters HttpServer::counters() const {
  ServerCounters c{impl_->connections.load(), impl_->handshakes.load(), impl_->requests.load()};
  std::lock_guard lock(impl_->sessions_mutex);
  c.open_connections = impl_->sessions.size();
  c.peak_connections = impl_->peak_sessions;
  return c;
}

std::function<void()> HttpServer::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  auto entry = std::make_shared<TimerEntry>(impl_->io);
  {
    std::lock_guard lock(impl_->sessions_mutex);
    impl_->timers.insert(entry);
  }
  entry->timer.expires_after(delay);
  entry->timer.async_wait([impl = impl_.get(), entry, task = std::move(task)](error_code ec) {
    {
      std::lock_guard lock(impl->sessions_mutex);
      impl->timers.erase(entry);
    }
    if (ec || entry->cancelled) return;
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << "quarn-local-service: scheduled task failed: " << e.what() << "\n";
    }
  });
  std::weak_ptr<TimerEntry> weak = entry;
  return [weak] {
    if (auto e = weak.lock()) {
      e->cancelled = true;
      net::post(e->timer.get_executor(), [e] { e->timer.cancel(); });
    }
  };
}

}  // namespace quarn::local_service
