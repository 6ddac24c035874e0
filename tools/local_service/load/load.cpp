// quarn-local-service-load: puts the loopback service program under load on this machine and
// prints what it measured. It starts the service (a child process on 127.0.0.1, a temporary data
// folder), sets up one user with a shared folder of files, and runs, each for a bounded time and
// then stopping by itself:
//   ping    N keep-alive clients sending GET /ping (the floor: the cheapest answer there is)
//   reads   N clients reading (users/me, file information), nothing else
//   mixed   N clients: listings, file information, users/me, small changes, uploads and
//           downloads of new versions of their own file
//   large   one upload and one download of a large file, with the service's peak resident memory
//           for each and a floor (hashing and writing the same bytes here)
// The runs of ping, reads and mixed are interleaved for --repeat rounds; each prints requests per
// second, errors and latency percentiles per kind of request, then the median and spread.
//
//   quarn-local-service-load [--service PATH] [--clients N] [--seconds S] [--repeat R]
//                            [--upload-kib K] [--large-mib M] [--io-threads N] [--runs ping,reads,mixed,large]
// --io-threads is passed to the service (its number of I/O threads; by default the service's own:
// one per core, from 2 to 8).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_service/private_files.h"
#include "local_service/util.h"

// Handed to posix_spawn, so the service inherits this program's environment.
extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using quarn::local_service::Sha1;

// Armed anew for each write and read, so it limits single steps: a request made of several pieces
// may take longer in total.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr int kMaxClients = 1000;
constexpr int kMaxSeconds = 120;
constexpr int kSharedFiles = 20;
constexpr const char* kUserAgent = "Quarn Sync/4.0.0;Linux/6.1;x86_64/64bit";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "quarn-local-service-load: " << what << "\n";
  std::exit(1);
}

// ---- the service under load

class ServiceProcess {
 public:
  // `io_threads`: 0 leaves the service's own default.
  ServiceProcess(const std::string& program, const std::filesystem::path& data, int io_threads) {
    // Port 0 leaves the choice of port to the service, which is why the number is read from its
    // output below. The login must be the one that set_up requests tokens for.
    std::vector<std::string> args = {program, "--data", data.string(), "--port", "0", "--user", "load@example.com:load-pw"};
    if (io_threads > 0) {
      args.push_back("--io-threads");
      args.push_back(std::to_string(io_threads));
    }
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends from staying open in the child. The copy made by dup2
    // does not carry the flag, so the child holds the pipe as its standard output only.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Returns the error number itself rather than setting errno, and takes the program as a path
    // without searching PATH.
    int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) fail("cannot start " + program);
    std::string output;
    char buffer[4096];
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // The gathered output is searched as a whole, since a read may end in the middle of the
    // marker. As the write end is already closed here, read returns 0 once the child has exited,
    // and the loop ends early.
    while (output.find("control.key)") == std::string::npos && Clock::now() < deadline) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    auto at = output.find("listening on https://127.0.0.1:");
    if (at == std::string::npos) fail("the service did not start: " + output);
    // stoi stops at the first character that is not a digit, so whatever follows the port number
    // does no harm.
    port_ = static_cast<std::uint16_t>(std::stoi(output.substr(at + std::string("listening on https://127.0.0.1:").size())));
  }
  // Asks the service to stop and polls for up to 200 times 50 ms, about 10 seconds. After that it
  // kills the process and waits without a limit, so that the child is reaped either way.
  ~ServiceProcess() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and reap the same process a second time.
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // Resident memory now and at its peak since the last reset, in MiB.
  std::pair<double, double> memory() const {
    // The kernel gives these values in kB after a label of six characters, so "VmRSS:  204800 kB"
    // becomes 200 MiB. If the process is gone, both values stay 0.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    double rss = 0, peak = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
      if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
    }
    return {rss, peak};
  }
  // Writing 5 to clear_refs sets VmHWM back to the current resident size, so that the next
  // memory() shows the peak of one transfer alone.
  void reset_peak_memory() const {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// ---- one keep-alive HTTPS client (blocking calls over asynchronous operations with timeouts)

struct Reply {
  unsigned status = 0;  // 0: no answer
  std::string body;
  bool ok() const { return status >= 200 && status < 300; }
};

// Holds one connection and sends one request at a time over it. The calls share the stream, the
// read buffer and the io_context without a lock, so each thread needs its own Client. A call
// connects when there is no stream; a failure drops the stream and is reported, not retried, and
// the next call connects anew.
class Client {
 public:
  Client(ssl::context& context, std::uint16_t port, std::string token)
      : context_(context), port_(port), token_(std::move(token)) {}

  // A request whose body is the concatenation of `body`.
  Reply call(const std::string& method, const std::string& target, const std::vector<std::string_view>& body = {},
             const std::string& fields = "") {
    // The length has to stand in the header before any part is sent, so the parts are summed
    // first.
    std::uint64_t length = 0;
    for (auto part : body) length += part.size();
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + kUserAgent +
                       "\r\nAuthorization: Bearer " + token_ + "\r\nContent-Length: " + std::to_string(length) +
                       "\r\n" + fields + "\r\n";
    // The buffers only point at head and the parts. That works because run_write returns only
    // after the write has finished or failed.
    std::vector<net::const_buffer> buffers{net::buffer(head)};
    for (auto part : body) buffers.push_back(net::buffer(part.data(), part.size()));
    Reply reply;
    if (!ensure_connected() || !run_write(buffers)) return broken(reply);
    http::response_parser<http::string_body> parser;
    // Downloads in the mixed run are held whole and can reach 64 MiB, the top of --upload-kib, so
    // the limit is set well above that, to 256 MiB.
    parser.body_limit(256u << 20);
    stream_->next_layer().expires_after(kRequestTimeout);
    error_code ec;
    http::async_read(*stream_, buffer_, parser, [&](error_code e, std::size_t) { ec = e; });
    run();
    if (ec) return broken(reply);
    reply.status = parser.get().result_int();
    reply.body = std::move(parser.get().body());
    // The service wants to close after this answer. The reply stays valid, and the next call opens
    // a new connection.
    if (!parser.get().keep_alive()) stream_.reset();
    return reply;
  }

  // A request whose body is `length` generated bytes, written piece by piece (nothing held whole).
  Reply call_generated(const std::string& target, const std::string& prefix, std::uint64_t length,
                       const std::string& suffix, const std::string& fields, std::string* sha1) {
    // The announced length counts the multipart framing as well as the generated bytes.
    std::uint64_t total = prefix.size() + length + suffix.size();
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(kUserAgent) +
                       "\r\nAuthorization: Bearer " + token_ + "\r\nContent-Length: " + std::to_string(total) + "\r\n" +
                       fields + "\r\n" + prefix;
    Reply reply;
    if (!ensure_connected() || !run_write({net::buffer(head)})) return broken(reply);
    Sha1 digest;
    // One buffer of 4 MiB is used again for each piece: a body of 10 MiB goes out as 4, 4 and 2
    // MiB.
    std::string piece(4u << 20, '\0');
    for (std::uint64_t done = 0; done < length;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done));
      // Passing the absolute position makes the content independent of how it is cut into pieces.
      fill(piece.data(), n, done);
      // Only the file's own bytes are hashed, not prefix or suffix, so the digest can be compared
      // with the one the service reports for the file.
      digest.update(std::string_view(piece.data(), n));
      if (!run_write({net::buffer(piece.data(), n)})) return broken(reply);
      done += n;
    }
    *sha1 = digest.finish_hex();
    return call_rest(suffix);
  }

  // Reads a large answer piece by piece; returns its status, size and SHA-1.
  Reply download(const std::string& target, std::uint64_t* size, std::string* sha1) {
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(kUserAgent) +
                       "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
    Reply reply;
    if (!ensure_connected() || !run_write({net::buffer(head)})) return broken(reply);
    // With buffer_body the parser writes into memory lent to it, so the size of the answer does
    // not affect the memory used here.
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    stream_->next_layer().expires_after(kRequestTimeout);
    // The header is read on its own first, because body bytes can be taken only after a buffer has
    // been lent.
    http::async_read_header(*stream_, buffer_, parser, [&](error_code e, std::size_t) { ec = e; });
    run();
    if (ec) return broken(reply);
    Sha1 digest;
    std::string piece(1u << 20, '\0');
    *size = 0;
    while (!parser.is_done()) {
      // The same piece is lent again on each turn; its earlier content has been hashed by then.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      stream_->next_layer().expires_after(kRequestTimeout);
      http::async_read_some(*stream_, buffer_, parser, [&](error_code e, std::size_t) { ec = e; });
      run();
      // This code only says that the lent piece is full, which is the normal case in a long body.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return broken(reply);
      // The parser lowers size to the room left over: of 1048576 bytes lent with 1000000 still
      // free, 48576 have arrived.
      std::size_t got = piece.size() - parser.get().body().size;
      digest.update(std::string_view(piece.data(), got));
      *size += got;
    }
    *sha1 = digest.finish_hex();
    // Set only after the whole body has arrived, so a download that breaks off reports 0 even if
    // its header said 200.
    reply.status = parser.get().result_int();
    return reply;
  }

  // The bytes of a generated body: a pattern that depends on the position.
  static void fill(char* out, std::size_t n, std::uint64_t offset) {
    // Takes bits 24 to 31 of the product: position 0 gives 0, position 1 gives 158 and position 2
    // gives 60. Any range can be produced again from its offset alone.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((offset + i) * 2654435761u) >> 24);
  }

 private:
  // Finishes the request begun by call_generated: sends the closing boundary and reads the answer.
  // It must not connect by itself, since a new connection would know nothing of the bytes already
  // sent.
  Reply call_rest(const std::string& suffix) {
    Reply reply;
    if (!run_write({net::buffer(suffix)})) return broken(reply);
    http::response_parser<http::string_body> parser;
    error_code ec;
    stream_->next_layer().expires_after(kRequestTimeout);
    http::async_read(*stream_, buffer_, parser, [&](error_code e, std::size_t) { ec = e; });
    run();
    if (ec) return broken(reply);
    reply.status = parser.get().result_int();
    reply.body = std::move(parser.get().body());
    return reply;
  }

  bool ensure_connected() {
    // Each failure resets stream_, so its presence stands for a completed handshake.
    if (stream_) return true;
    // Bytes left over from the previous connection would otherwise be parsed as the start of the
    // next answer.
    buffer_.clear();
    // A TLS stream cannot be used for a second session, so a new one is built in place.
    stream_.emplace(io_, context_);
    error_code ec;
    // Set once for connecting and handshake together.
    stream_->next_layer().expires_after(kRequestTimeout);
    stream_->next_layer().async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_),
                                        [&](error_code e) { ec = e; });
    run();
    if (!ec) {
      stream_->async_handshake(ssl::stream_base::client, [&](error_code e) { ec = e; });
      run();
    }
    if (ec) stream_.reset();
    return !ec;
  }

  bool run_write(const std::vector<net::const_buffer>& buffers) {
    error_code ec;
    stream_->next_layer().expires_after(kRequestTimeout);
    net::async_write(*stream_, buffers, [&](error_code e, std::size_t) { ec = e; });
    run();
    if (ec) stream_.reset();
    return !ec;
  }

  // After a failure it is unknown how much of an answer is still on its way, so the connection
  // cannot be used again. Status 0 makes ok() false, which run_clients counts as an error.
  Reply& broken(Reply& reply) {
    stream_.reset();
    reply.status = 0;
    return reply;
  }

  // Blocks until the started operation has called its handler, on success, failure or timeout.
  // Hence the handlers may refer to locals of the caller. An io_context that has run out of work
  // stays stopped, and without restart the next run would return at once.
  void run() {
    io_.restart();
    io_.run();
  }

  // Declared before stream_, so that it is destroyed after the stream that uses it.
  net::io_context io_;
  // Shared by all clients and not owned; it must outlive them.
  ssl::context& context_;
  std::uint16_t port_;
  std::string token_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
};

// Ends right after the headers of the file part, so the file's bytes follow directly and
// multipart_suffix closes the body. This lets call_generated stream the content in between.
std::string multipart_prefix(const std::string& boundary, const json& metadata) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n" +
         metadata.dump() + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"unused\"\r\nContent-Type: "
         "application/octet-stream\r\n\r\n";
}
// The leading line break belongs to the boundary and not to the file, so it does not alter the
// stored content.
std::string multipart_suffix(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }
// Must stand before kMultipartType, which is built from it: globals in one file are initialized
// from top to bottom.
const std::string kBoundary = "load-boundary-7f3a";
const std::string kMultipartType = "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";

// ---- measurements

struct Samples {
  // Times in microseconds; 32 bits reach about 71 minutes, and longer times are clamped when
  // stored.
  std::vector<std::uint32_t> micros;
  // Failed requests are counted here and also keep their time in micros.
  std::uint64_t errors = 0;
};

// Picks the element at rank p * (n - 1), rounded down: with 200 samples and p = 0.99 that is index
// 197. nth_element reorders v, which is why it is not const. Converts to milliseconds and gives 0
// for no samples.
double percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

struct RunResult {
  double requests_per_second = 0;
  std::uint64_t errors = 0;
  std::map<std::string, std::pair<double, double>> p50_p99_ms;  // per kind
  // Stays 0 when the run made no upload.
  double upload_p99_ms = 0;
};

// The world every run shares.
struct World {
  // Filled by set_up and only read afterwards, so the client threads share it without a lock.
  std::uint16_t port = 0;
  std::string token;
  std::string shared_folder;
  std::vector<std::string> shared_files;
  // Indexed by client number, like own_files: file c lies in folder c.
  std::vector<std::string> own_folders;  // one per client
  std::vector<std::string> own_files;    // one per client
  std::string upload_content;
};

enum class Mix { ping, reads, mixed };

// Runs one thread per client until the deadline and then merges what they recorded. Each thread
// writes only to its own entry of per_client, so recording needs no lock; the entries are read
// after all threads have been joined.
RunResult run_clients(ssl::context& context, const World& world, Mix mix, int clients, int seconds) {
  std::vector<std::map<std::string, Samples>> per_client(static_cast<std::size_t>(clients));
  std::atomic<bool> go{false};
  // Taken before the threads are made, so starting them counts towards the run.
  const auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& samples = per_client[static_cast<std::size_t>(c)];
      Client client(context, world.port, world.token);
      // Seeded by the client number alone, so a client draws the same sequence in each run of the
      // same kind.
      std::mt19937 random(static_cast<unsigned>(c) * 7919u + 17u);
      const std::string& own_file = world.own_files[static_cast<std::size_t>(c)];
      const std::string& own_folder = world.own_folders[static_cast<std::size_t>(c)];
      const std::string upload_prefix = multipart_prefix(kBoundary, json::object());
      const std::string upload_suffix = multipart_suffix(kBoundary);
      while (!go) std::this_thread::yield();
      std::uint64_t n = 0;
      // Checked only between requests: one under way is finished and counted, so a run can last a
      // little longer than asked.
      while (Clock::now() < deadline) {
        // From 0 to 99. The reads run splits it evenly between users/me and file info. The mixed
        // run gives 10 percent to users/me, 15 to file info, 50 to listings, 10 to changes, 10 to
        // uploads and 5 to downloads.
        unsigned roll = random() % 100;
        std::string kind;
        Reply reply;
        // A client's first request, and one after a broken connection, also includes connecting
        // and the TLS handshake.
        auto t0 = Clock::now();
        if (mix == Mix::ping) {
          kind = "ping";
          reply = client.call("GET", "/ping");
        } else if (mix == Mix::reads ? roll < 50 : roll < 10) {
          kind = "users/me";
          reply = client.call("GET", "/2.0/users/me");
        } else if (mix == Mix::reads || roll < 25) {
          kind = "file info";
          reply = client.call("GET", "/2.0/files/" + world.shared_files[random() % world.shared_files.size()]);
        } else if (roll < 75) {
          kind = "listing";
          reply = client.call("GET", "/2.0/folders/" + world.shared_folder + "/items?fields=name,sha1,size");
        } else if (roll < 85) {
          kind = "change";
          // The counter makes the description differ from the one this client set before in the
          // same run.
          reply = client.call("PUT", "/2.0/folders/" + own_folder,
                              {json{{"description", "round " + std::to_string(n)}}.dump()});
        } else if (roll < 95) {
          kind = "upload";
          // Each client writes only to its own file, so uploads do not compete for the same one.
          reply = client.call("POST", "/api/2.0/files/" + own_file + "/content",
                              {upload_prefix, world.upload_content, upload_suffix}, kMultipartType);
        } else {
          kind = "download";
          reply = client.call("GET", "/2.0/files/" + own_file + "/content");
        }
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        auto& s = samples[kind];
        s.micros.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(micros, UINT32_MAX)));
        if (!reply.ok()) ++s.errors;
        ++n;
      }
    });
  }
  // Set once every thread exists. Those made earlier spin on it, so that the load begins with the
  // full number of clients.
  go = true;
  for (auto& t : threads) t.join();
  // The rate uses the real time, including requests that ended after the deadline, because these
  // are in the total too.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // Percentiles of single clients cannot be combined, so the samples of each kind are pooled
  // before any percentile is taken.
  std::map<std::string, Samples> merged;
  for (auto& client : per_client) {
    for (auto& [kind, s] : client) {
      auto& m = merged[kind];
      m.micros.insert(m.micros.end(), s.micros.begin(), s.micros.end());
      m.errors += s.errors;
    }
  }
  RunResult result;
  std::uint64_t total = 0;
  for (auto& [kind, s] : merged) {
    total += s.micros.size();
    result.errors += s.errors;
    result.p50_p99_ms[kind] = {percentile(s.micros, 0.5), percentile(s.micros, 0.99)};
  }
  result.requests_per_second = static_cast<double>(total) / elapsed;
  // The test comes first because operator[] would add an empty "upload" entry, which print_run
  // would then show.
  if (merged.count("upload")) result.upload_p99_ms = result.p50_p99_ms["upload"].second;
  return result;
}

// Uploads answer with a list under "entries", folders with the object itself; `entries` says which
// form to expect. A failed answer ends the program, since no run makes sense without the full
// set-up.
std::string id_of(const Reply& reply, bool entries) {
  if (!reply.ok()) fail("setting up failed: " + std::to_string(reply.status) + " " + reply.body);
  auto j = json::parse(reply.body);
  return (entries ? j["entries"][0]["id"] : j["id"]).get<std::string>();
}

// Works in a fixed order: the control key gives the token, the token allows the shared folder, and
// files need the id of their folder.
World set_up(ssl::context& context, std::uint16_t port, const std::filesystem::path& data, int clients,
             std::size_t upload_bytes) {
  World world;
  world.port = port;
  std::string key = quarn::local_service::read_file(data / "control.key");
  // A line end left on the key would break the header line it is put into. For "abc\n" the last
  // kept index is 2, so erasing starts at 3.
  key.erase(key.find_last_not_of("\r\n") + 1);
  // Has no token yet; the control request identifies itself by the key header.
  Client control(context, port, "");
  auto tokens = control.call("POST", "/_control/issue_tokens", {json{{"login", "load@example.com"}}.dump()},
                             "X-Quarn-Control-Key: " + key + "\r\n");
  if (!tokens.ok()) fail("no tokens: " + tokens.body);
  world.token = json::parse(tokens.body)["access_token"];
  Client client(context, port, world.token);
  world.shared_folder = id_of(client.call("POST", "/2.0/folders", {json{{"name", "shared"}, {"parent", {{"id", "0"}}}}.dump()}), false);
  const std::string small(4096, 's');
  for (int i = 0; i < kSharedFiles; ++i) {
    auto prefix = multipart_prefix(kBoundary, {{"parent", {{"id", world.shared_folder}}}, {"name", "s" + std::to_string(i)}});
    world.shared_files.push_back(id_of(client.call("POST", "/api/2.0/files/content", {prefix, small, multipart_suffix(kBoundary)}, kMultipartType), true));
  }
  // Generated once and sent by all clients, so that producing content does not weigh on the
  // measured uploads.
  world.upload_content.resize(upload_bytes);
  Client::fill(world.upload_content.data(), upload_bytes, 0);
  // Each client's own folder and file, made by a few clients at once.
  world.own_folders.resize(static_cast<std::size_t>(clients));
  // Sized before the threads start: each maker then fills separate elements, and no reallocation
  // can move them.
  world.own_files.resize(static_cast<std::size_t>(clients));
  // At most 16 makers deal out the clients in turn: with 200 clients, maker 3 sets up 3, 19, 35
  // and so on, and no client is done twice.
  const int makers = std::min(clients, 16);
  std::vector<std::thread> threads;
  for (int m = 0; m < makers; ++m) {
    threads.emplace_back([&, m] {
      Client maker(context, port, world.token);
      for (int c = m; c < clients; c += makers) {
        std::string folder = id_of(
            maker.call("POST", "/2.0/folders", {json{{"name", "c" + std::to_string(c)}, {"parent", {{"id", "0"}}}}.dump()}),
            false);
        auto prefix = multipart_prefix(kBoundary, {{"parent", {{"id", folder}}}, {"name", "own.bin"}});
        world.own_folders[static_cast<std::size_t>(c)] = folder;
        world.own_files[static_cast<std::size_t>(c)] = id_of(
            maker.call("POST", "/api/2.0/files/content", {prefix, world.upload_content, multipart_suffix(kBoundary)},
                       kMultipartType),
            true);
      }
    });
  }
  for (auto& t : threads) t.join();
  return world;
}

struct Stats {
  double median = 0, low = 0, high = 0;
};
// Sorts its own copy, so the caller's order by round is kept. v must not be empty. With an even
// count the upper middle is taken: 1, 2, 3, 4 gives 3.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void print_run(const char* name, int round, const RunResult& r) {
  std::printf("  %-6s round %d: %9.0f req/s, %llu errors", name, round, r.requests_per_second,
              static_cast<unsigned long long>(r.errors));
  for (const auto& [kind, p] : r.p50_p99_ms) std::printf(" | %s p50 %.1f p99 %.1f ms", kind.c_str(), p.first, p.second);
  std::printf("\n");
  // Shows each result at once even when the output goes to a pipe or file.
  std::fflush(stdout);
}

// The floor of a large upload: hashing and writing the same bytes in this process.
double hash_and_write_seconds(const std::filesystem::path& file, std::uint64_t length) {
  auto t0 = Clock::now();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write " + file.string());
  Sha1 digest;
  // Uses the same piece size and pattern as call_generated, so both do the same generating and
  // hashing.
  std::string piece(4u << 20, '\0');
  for (std::uint64_t done = 0; done < length;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done));
    Client::fill(piece.data(), n, done);
    digest.update(std::string_view(piece.data(), n));
    if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) fail("short write");
    done += n;
  }
  ::close(fd);
  // The digest itself is not needed; finishing it belongs to the work being timed, as does
  // removing the file.
  digest.finish_hex();
  std::filesystem::remove(file);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Text after the number, as in "20x", is refused. Numbers too large for long come back as its
// limits and fail the range test. Empty text reads as 0, which is refused because every caller's
// lower bound is 1.
int parse_bounded(const char* text, int low, int high, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (!end || *end || value < low || value > high) {
    fail(std::string(what) + " needs a number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  // By default the service is expected in the same folder as this program, wherever it was started
  // from.
  std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quarn-local-service").string();
  // An io_threads of 0 means not given, so the option is not passed on.
  int clients = 200, seconds = 20, repeat = 3, upload_kib = 1024, large_mib = 1024, io_threads = 0;
  std::set<std::string> runs = {"ping", "reads", "mixed", "large"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop's own index, so the value is not read again as an option.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--service") program = value();
    else if (arg == "--clients") clients = parse_bounded(value(), 1, kMaxClients, "--clients");
    else if (arg == "--seconds") seconds = parse_bounded(value(), 1, kMaxSeconds, "--seconds");
    else if (arg == "--repeat") repeat = parse_bounded(value(), 1, 10, "--repeat");
    else if (arg == "--upload-kib") upload_kib = parse_bounded(value(), 1, 64 * 1024, "--upload-kib");
    else if (arg == "--large-mib") large_mib = parse_bounded(value(), 1, 4096, "--large-mib");
    else if (arg == "--io-threads") io_threads = parse_bounded(value(), 1, 64, "--io-threads");
    else if (arg == "--runs") {
      // The list replaces the default set instead of adding to it.
      runs.clear();
      std::stringstream list(value());
      std::string name;
      while (std::getline(list, name, ',')) runs.insert(name);
    } else {
      fail("unknown option " + arg +
           " (options: --service PATH --clients N --seconds S --repeat R --upload-kib K --large-mib M --io-threads N --runs LIST)");
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-load-XXXXXX";
  // Replaces the X characters inside pattern itself, so the folder's name is known only after this
  // call.
  if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
  const std::filesystem::path folder = pattern;
  int exit_code = 0;
  {
    // Lives in an inner block so that the service has stopped before its data folder is removed
    // below.
    ServiceProcess service(program, folder / "data", io_threads);
    ssl::context context(ssl::context::tls_client);
    // Can be read now because the constructor has waited for the service's start-up output. With
    // it, clients accept the certificate the service presents on 127.0.0.1.
    context.add_certificate_authority(net::buffer(quarn::local_service::read_file(folder / "data" / "ca.pem")));
    context.set_verify_mode(ssl::verify_peer);
    std::printf("service %s on port %u; %d clients, %d s per run, %d rounds, uploads of %d KiB in the mixed run\n",
                program.c_str(), service.port(), clients, seconds, repeat, upload_kib);
    World world = set_up(context, service.port(), folder / "data", clients, static_cast<std::size_t>(upload_kib) * 1024);

    std::map<std::string, std::vector<double>> rates;
    std::vector<double> upload_p99;
    std::uint64_t errors = 0;
    for (int round = 1; round <= repeat; ++round) {
      // Interleaved: each round runs every kind once, in an order that changes.
      std::vector<std::pair<const char*, Mix>> order = {{"ping", Mix::ping}, {"reads", Mix::reads}, {"mixed", Mix::mixed}};
      // Round 1 runs ping, reads, mixed; round 2 reads, mixed, ping; round 3 mixed, ping, reads. A
      // slow drift of the machine thus does not always hit the same kind.
      std::rotate(order.begin(), order.begin() + (round - 1) % 3, order.end());
      for (auto [name, mix] : order) {
        if (!runs.count(name)) continue;
        auto r = run_clients(context, world, mix, clients, seconds);
        print_run(name, round, r);
        rates[name].push_back(r.requests_per_second);
        errors += r.errors;
        if (mix == Mix::mixed) upload_p99.push_back(r.upload_p99_ms);
      }
    }
    if (!rates.empty()) std::printf("summary (median [lowest, highest] over %d rounds):\n", repeat);
    for (const auto& [name, v] : rates) {
      auto s = stats(v);
      std::printf("  %-6s %9.0f req/s [%.0f, %.0f]", name.c_str(), s.median, s.low, s.high);
      // The count test keeps operator[] from adding an empty "ping" list, which stats could not
      // handle.
      if (name != "ping" && rates.count("ping")) std::printf("  ratio to ping %.3f", s.median / stats(rates["ping"]).median);
      std::printf("\n");
    }
    if (!upload_p99.empty()) {
      auto s = stats(upload_p99);
      std::printf("  mixed upload p99 %.1f ms [%.1f, %.1f]\n", s.median, s.low, s.high);
    }
    // Failed requests only change the exit code, and the large run still follows; a failure there
    // ends the program at once.
    if (errors) exit_code = 1;

    if (runs.count("large")) {
      // Widened before the shift, because 4096 MiB is 2^32 bytes and does not fit in 32 bits.
      const std::uint64_t length = static_cast<std::uint64_t>(large_mib) << 20;
      Client client(context, service.port(), world.token);
      auto before = service.memory();
      // Otherwise the peak of the earlier runs would be shown as that of the upload.
      service.reset_peak_memory();
      std::string sent_sha1;
      auto t0 = Clock::now();
      auto prefix = multipart_prefix(kBoundary, {{"parent", {{"id", "0"}}}, {"name", "large.bin"}});
      auto up = client.call_generated("/api/2.0/files/content", prefix, length, multipart_suffix(kBoundary),
                                      kMultipartType, &sent_sha1);
      double upload_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      auto after_upload = service.memory();
      if (up.status != 201) fail("the large upload failed: " + std::to_string(up.status) + " " + up.body);
      auto file = json::parse(up.body)["entries"][0];
      // The service's digest is compared with the one taken while sending, which shows that the
      // content arrived whole.
      if (file["sha1"] != sent_sha1) fail("the large upload was stored with another digest");

      // Separates the download's peak from the upload's.
      service.reset_peak_memory();
      std::uint64_t size = 0;
      std::string got_sha1;
      t0 = Clock::now();
      auto down = client.download("/2.0/files/" + file["id"].get<std::string>() + "/content", &size, &got_sha1);
      double download_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      auto after_download = service.memory();
      if (down.status != 200 || size != length || got_sha1 != sent_sha1) fail("the large download differs");
      // Measured after both transfers, so it does not compete with them for processor or disk.
      double floor = hash_and_write_seconds(folder / "floor.bin", length);
      std::printf("large: %d MiB; service resident before %.0f MiB\n", large_mib, before.first);
      // The ratio compares the upload with the floor: 3.0 s against 2.0 s prints 1.50.
      std::printf("  upload   %6.2f s (%.0f MiB/s), peak resident %.0f MiB; floor (hash + write here) %.2f s,"
                  " ratio %.2f\n",
                  upload_seconds, large_mib / upload_seconds, after_upload.second, floor, upload_seconds / floor);
      std::printf("  download %6.2f s (%.0f MiB/s), peak resident %.0f MiB\n", download_seconds,
                  large_mib / download_seconds, after_download.second);
    }
  }
  std::error_code ignored;
  // The overload with an error code does not throw for file system errors, so a failed clean-up
  // leaves the exit code as it is.
  std::filesystem::remove_all(folder, ignored);
  return exit_code;
}
