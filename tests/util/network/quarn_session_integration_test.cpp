/*
 * Runs QuarnSession against a loopback TLS service and checks its transport: which schemes and
 * certificates it accepts, how it reuses connections, how bodies are sent and received, and how a
 * transfer ends early. Tests build a session from session_options(), or from configuration and
 * environment where the defaults are the subject, and send it SessionRequests. The service's
 * counters and request log tell what really reached it, often against a snapshot taken beforehand.
 * Planted faults make it redirect, trickle or stall. After an aborted or abandoned transfer one
 * more request shows that the session still works.
 */
#include "util/network/quarn_session.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "conf/configuration.h"
#include "platform/file_manager/file_manager.h"
#include "support/scoped_environment_variable.h"
#include "support/test_certificates.h"
#include "util/network/loopback_fixture.h"
#include "util/network/multipart_request_stream.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using local_service::LoggedRequest;
using test_support::LoopbackServiceTest;

class QuarnSessionTest : public LoopbackServiceTest {
 protected:
  // Fills in just the address and the token; tests that need a timeout, streaming or a stop token
  // set them on the returned request.
  SessionRequest get(const std::string& url) {
    SessionRequest r;
    r.url = url;
    r.headers = {{"Authorization", bearer()}};
    return r;
  }
  // The stream is closed on return, so a session built next finds the whole file. Binary mode
  // keeps the bytes as given. The parent folder has to exist.
  void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
};

TEST_F(QuarnSessionTest, AnswersCarryTheirConnectionsPortAndCipher) {
  QuarnSession session(session_options());
  ASSERT_TRUE(session.pins_ca_file());
  HttpResponse r = session.request(get(api("users/me")));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["login"], "alice@example.com");
  ASSERT_TRUE(r.source_port.has_value());
  EXPECT_GT(*r.source_port, 0);
  ASSERT_TRUE(r.ssl_cipher.has_value());
  EXPECT_EQ(r.ssl_cipher->protocol, "TLSv1.2");
  EXPECT_FALSE(r.ssl_cipher->name.empty());
  // A lower bound, since the cipher agreed on depends on the TLS libraries at both ends.
  EXPECT_GE(r.ssl_cipher->secret_bits, 128);
  // The port is offered in two places of the answer, and they have to agree.
  EXPECT_EQ(r.connection_metadata.source_port, r.source_port);
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(QuarnSessionTest, PlainHttpIsRefusedBeforeAnyConnection) {
  QuarnSession session(session_options());
  const auto before = service->counters();
  const std::string plain = fmt::format("http://127.0.0.1:{}/2.0/users/me", service->port());
  EXPECT_THROW(session.request(get(plain)), BlockedProtocolError);
  // The scheme is matched whatever its letter case. Nothing is expected to listen on port 1, so an
  // attempt to connect would end in a different exception.
  EXPECT_THROW(session.request(get("HTTP://127.0.0.1:1/")), BlockedProtocolError);
  EXPECT_THROW(session.request(get("ftp://127.0.0.1:1/")), BlockedProtocolError);
  EXPECT_EQ(service->counters().connections, before.connections);

  // A redirect to plain HTTP is refused too: the redirect's target is never contacted.
  FaultRule redirect;
  redirect.method = "GET";
  redirect.path = "/2.0/users/me";
  redirect.status = 302;
  redirect.headers = {{"Location", plain}};
  service->add_fault(redirect);
  EXPECT_THROW(session.request(get(api("users/me"))), BlockedProtocolError);
  // Exactly one more: the connection that delivered the 302. Following it would have opened a
  // second one to the plain address.
  EXPECT_EQ(service->counters().connections, before.connections + 1);
}

// Puts a CA into the system's certificate folder (as OpenSSL's hashed link name) for the life of
// the object.
class SystemTrustedCa {
 public:
  // If the PEM cannot be read or no file can be written, path_ stays empty and installed() tells
  // the caller to skip.
  explicit SystemTrustedCa(const std::string& pem) {
    // The BIO reads straight from the string's memory, so pem has to outlive it, which it does
    // here.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return;
    const unsigned long hash = X509_subject_name_hash(cert);
    X509_free(cert);
    // OpenSSL looks for the subject's hash followed by a counter from 0, which separates subjects
    // with equal hashes. Names already present belong to the system and are passed over, not
    // overwritten; if all ten are taken, nothing is installed.
    for (int n = 0; n < 10; ++n) {
      // Eight lower-case hex digits with leading zeros: a hash of 0x1a2b3c with counter 0 gives
      // 001a2b3c.0.
      std::filesystem::path candidate = fmt::format("/etc/ssl/certs/{:08x}.{}", hash, n);
      std::error_code ec;
      if (std::filesystem::exists(candidate, ec)) continue;
      std::ofstream out(candidate);
      out << pem;
      // Closed before the check, so that an error on the final flush shows in the stream's state.
      out.close();
      if (out) path_ = candidate;
      break;
    }
  }
  ~SystemTrustedCa() {
    std::error_code ec;
    // Removes just the file this object wrote. The error_code form keeps the destructor from
    // throwing.
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  bool installed() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

// A self-signed CA certificate (PEM) with a subject of its own, unrelated to the service's CA.
std::string unrelated_ca_pem() { return test_support::make_ca_certificate_pem("Unrelated Test CA"); }

// libcurl with its default trust folder alone: whether the handshake succeeds.
bool system_folder_trusts(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Takes away the CA file, which leaves the certificate folder as the source of authorities.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // An HTTP error status still gives CURLE_OK here, so the result speaks for the connection and
  // handshake, not for the answer.
  return rc == CURLE_OK;
}

TEST_F(QuarnSessionTest, OnlyTheCaFileIsTrusted) {
  // A CA file that holds another authority: the service's certificate is refused.
  const auto other_ca = dir.path() / "other-cacert.pem";
  write_file(other_ca, unrelated_ca_pem());
  QuarnSessionOptions options = session_options();
  // The one difference from the options that work in the other tests, so the refusal must come
  // from the CA file.
  options.ca_file = other_ca;
  QuarnSession session(options);
  EXPECT_THROW(session.request(get(api("users/me"))), HttpSSLError);

  // Also when the service's CA is trusted by the system's certificate folder.
  SystemTrustedCa system_ca(service->ca_certificate_pem());
  // Writing there usually takes root rights. The first half of the test has already been checked
  // by this point.
  if (!system_ca.installed()) GTEST_SKIP() << "/etc/ssl/certs is not writable here";
  // The control: it shows that the installed link takes effect. Without it the refusal below could
  // just mean that the folder was never consulted.
  ASSERT_TRUE(system_folder_trusts(service->base_url() + "ping"))
      << "libcurl's default trust folder should accept the service's certificate now";
  // A new session, so that nothing loaded before the CA was installed can decide the outcome.
  QuarnSession pinned(options);
  EXPECT_THROW(pinned.request(get(api("users/me"))), HttpSSLError);
}

TEST_F(QuarnSessionTest, TheConfiguredSessionTrustsTheApplicationsCaFile) {
  // The data folder is found through HOME once XDG_DATA_HOME is unset, so these have to be in
  // place before the path is asked for. The bundle variable is unset as well, so the environment
  // cannot supply an authority.
  test_support::ScopedEnvironmentVariable home("HOME", (dir.path() / "home").string());
  test_support::ScopedEnvironmentVariable data("XDG_DATA_HOME", std::nullopt);
  test_support::ScopedEnvironmentVariable bundle(kCABundleVariable, std::nullopt);
  const std::filesystem::path app_ca = FileManager::get_file_sys_path(FileType::CACERT_FILE);
  ASSERT_EQ(app_ca, dir.path() / "home/.local/share/Quarn Sync/cacert.pem");
  std::filesystem::create_directories(app_ca.parent_path());
  service->write_ca_file(app_ca);

  QuarnSession session;
  // 14 + 16 + 8 = 38 connections.
  EXPECT_EQ(session.options().pool_size, 2 * 7 + 2 * 8 + 8);  // upload and download threads, and 8 more
  EXPECT_EQ(session.options().ca_file, app_ca);
  EXPECT_TRUE(session.pins_ca_file());
  EXPECT_EQ(session.request(get(api("users/me"))).status, 200);

  // Without `system_configured_ca_certs` the file is not used, and libcurl's default trust does not
  // know the service's authority.
  ScopedConfigurationOverride off("system_configured_ca_certs", ConfigValue(false));
  // Options are taken from the configuration on construction, so it takes a new session to see the
  // override. The CA file is still on disk.
  QuarnSession unpinned;
  EXPECT_FALSE(unpinned.options().ca_file);
  EXPECT_THROW(unpinned.request(get(api("users/me"))), HttpSSLError);
}

TEST_F(QuarnSessionTest, TheEnvironmentsBundleIsTrustedOnlyWithoutTheApplicationsCaFile) {
  test_support::ScopedEnvironmentVariable home("HOME", (dir.path() / "home").string());
  test_support::ScopedEnvironmentVariable data("XDG_DATA_HOME", std::nullopt);
  // This asks for the path; the sessions in the two blocks below are built before the test writes
  // a file there.
  const std::filesystem::path app_ca = FileManager::get_file_sys_path(FileType::CACERT_FILE);
  // The environment names the service's authority.
  test_support::ScopedEnvironmentVariable bundle(kCABundleVariable, ca_file.string());

  // No application file yet: the environment's bundle is the trust.
  {
    QuarnSession session;
    EXPECT_EQ(session.options().ca_file, ca_file);
    EXPECT_TRUE(session.pins_ca_file());
    EXPECT_EQ(session.request(get(api("users/me"))).status, 200);
  }
  // Also with `system_configured_ca_certs` off.
  {
    ScopedConfigurationOverride off("system_configured_ca_certs", ConfigValue(false));
    QuarnSession session;
    EXPECT_EQ(session.options().ca_file, ca_file);
    EXPECT_EQ(session.request(get(api("users/me"))).status, 200);
  }
  // The application's file, once it exists, is the only trust: the environment is ignored.
  write_file(app_ca, unrelated_ca_pem());
  // Built after the file was written, as the choice of CA file is made on construction.
  QuarnSession pinned;
  EXPECT_EQ(pinned.options().ca_file, app_ca);
  // The environment still names the right authority, yet the request fails: the two sources are
  // not merged, the application's file replaces the bundle.
  EXPECT_THROW(pinned.request(get(api("users/me"))), HttpSSLError);
}

TEST_F(QuarnSessionTest, ConnectionsAreKeptAliveAndShared) {
  QuarnSession session(session_options());
  const auto before = service->counters();
  std::optional<int> port;
  for (int i = 0; i < 20; ++i) {
    HttpResponse r = session.request(get(api("users/me")));
    ASSERT_EQ(r.status, 200);
    // The first answer has nothing to compare with; from then on each must leave from the same
    // local port as the one before.
    if (port) {
      EXPECT_EQ(r.source_port, port);
    }
    port = r.source_port;
  }
  EXPECT_EQ(service->counters().tls_handshakes - before.tls_handshakes, 1u);

  // Several threads share the pool: at most one connection per thread at a time.
  constexpr int kThreads = 4;
  // The workers count failures here and the main thread checks the total after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        // An exception that left the thread's function would end the whole process, so it is
        // counted instead.
        try {
          if (session.request(get(api("users/me"))).status != 200) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Measured from the same snapshot as above: one handshake from the first loop plus at most four
  // from the threads, so 5.
  EXPECT_LE(service->counters().tls_handshakes - before.tls_handshakes, 1u + kThreads);
}

TEST_F(QuarnSessionTest, MultipartUploadIsFramedExactly) {
  // 3 * 1048576 + 17 = 3145745 bytes.
  const std::string content(3 * 1048576 + 17, 'q');  // over libcurl's 100-continue threshold
  const auto file = dir.path() / "upload.bin";
  write_file(file, content);
  auto stream = std::make_shared<FileStream>(file, O_RDONLY);
  // The file field first in the list: the metadata part still goes first.
  MultipartRequestStream body({{"file", MultipartFile{"upload.bin", std::shared_ptr<ReadableStream>(stream)}},
                               {"metadata", std::string(R"({"name":"upload.bin","parent":{"id":"0"}})")}});
  HttpFileWrapper wrapped(body, kForcedUploadReadSize);
  SessionRequest r;
  r.method = "POST";
  r.url = service->upload_url() + "files/content";
  r.headers = {{"Authorization", bearer()}, body.content_type_header(), body.content_length_header()};
  // A plain pointer: the wrapper and the body behind it are locals that have to outlive the
  // request.
  r.body_stream = &wrapped;
  // The same total that the Content-Length header states; the two have to match, or the service
  // would wait for bytes that do not come or stop too soon.
  r.body_length = body.total_length();
  QuarnSession session(session_options());
  HttpResponse answer = session.request(r);
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body)["entries"][0]["size"], content.size());

  std::optional<LoggedRequest> logged;
  for (const auto& e : service->requests()) {
    if (e.path == "/api/2.0/files/content") logged = e;
  }
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->header("Content-Length"), std::to_string(body.total_length()));
  EXPECT_EQ(logged->body_size, body.total_length());
  // libcurl adds "Expect: 100-continue" to large uploads by itself and then waits for an interim
  // answer, so the session has to suppress it.
  EXPECT_EQ(logged->header("Expect"), std::nullopt);
  // The boundary in the header must be the one used between the parts, or the service could not
  // split the body.
  EXPECT_EQ(logged->header("Content-Type"), "multipart/form-data; boundary=" + body.boundary());
}

TEST_F(QuarnSessionTest, StreamedDownloadPullsTheBodyAndGivesTheConnectionBack) {
  std::string bytes(5 * 1048576 + 3, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 65536-byte block, so a lost,
  // doubled or swapped block changes the result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const std::string url = service->add_download("big.bin", bytes);
  QuarnSession session(session_options());
  const auto before = service->counters();

  SessionRequest r = get(url);
  // The body is then read from answer.raw in pieces instead of arriving in answer.body.
  r.stream = true;
  HttpResponse answer = session.request(r);
  ASSERT_EQ(answer.status, 200);
  ASSERT_TRUE(answer.raw);
  // Port and cipher are already there before any of the body has been read.
  EXPECT_TRUE(answer.source_port.has_value());
  EXPECT_TRUE(answer.ssl_cipher.has_value());
  std::string received;
  char block[65536];
  while (auto n = answer.raw->read(block)) {
    if (*n == 0) break;
    received.append(block, *n);
  }
  EXPECT_EQ(received.size(), bytes.size());
  // Compared as a bool so that a mismatch does not print 5 MiB of data.
  EXPECT_TRUE(received == bytes);
  // The next request goes over the same connection.
  EXPECT_EQ(session.request(get(api("users/me"))).status, 200);
  // Reading to the end returned the connection to the pool, so both requests share one handshake.
  EXPECT_EQ(service->counters().tls_handshakes - before.tls_handshakes, 1u);

  // As the content stream of a download: the request is made when the stream starts.
  HTTPContentStream content([&] { return std::shared_ptr<HTTPResponseBody>(session.request(r).raw); });
  // Runs the lambda above and with it a second request for the same download.
  content.start();
  std::string via_content;
  while (auto n = content.read(block)) {
    if (*n == 0) break;
    via_content.append(block, *n);
  }
  content.close();
  EXPECT_TRUE(via_content == bytes);

  // A body closed half-way drops its connection, and the session goes on.
  HttpResponse second = session.request(r);
  ASSERT_TRUE(second.raw);
  // At least one byte has to arrive first, so that the close really falls in the middle of the
  // body; an empty read result counts as 0 and fails here.
  ASSERT_GT(second.raw->read(block).value_or(0), 0u);
  second.raw->close();
  EXPECT_EQ(session.request(get(api("users/me"))).status, 200);
}

struct PaceCase {
  std::string name;
  // Bytes sent per interval: 6000 bytes at 400 each make 15 pieces.
  std::size_t trickle_bytes;
  std::chrono::milliseconds interval;
  // Without a value the body is sent to its end.
  std::optional<std::size_t> stall_after;
  bool times_out;
};

TEST_F(QuarnSessionTest, TimeoutsCountInactivityNotTheWholeTransfer) {
  const std::string bytes(6000, 'd');
  const std::string url = service->add_download("paced.bin", bytes);
  // With a two-second timeout: 400 bytes every 250 ms (3.75 s in all) goes through; a body that
  // stops after 1000 bytes times out.
  const std::vector<PaceCase> cases = {
      {"steady trickle slower than the timeout in all", 400, std::chrono::milliseconds(250), std::nullopt, false},
      {"stalled", 500, std::chrono::milliseconds(50), 1000, true},
  };
  // One session for all four runs, so the streamed round also shows that the earlier timeout did
  // no lasting harm.
  QuarnSession session(session_options());
  for (const bool streamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (streamed ? " (streamed)" : ""));
      FaultRule pace;
      pace.method = "GET";
      pace.path = "/_downloads/paced.bin";
      pace.transport.trickle_bytes = c.trickle_bytes;
      pace.transport.trickle_interval = c.interval;
      pace.transport.stall_after = c.stall_after;
      service->add_fault(pace);
      SessionRequest r = get(url);
      r.timeout = std::chrono::seconds(2);
      r.stream = streamed;
      // A whole transfer times out inside request(), a streamed one may do so inside read().
      // Wrapping both lets one expectation cover either place.
      auto fetch = [&] {
        HttpResponse answer = session.request(r);
        if (!streamed) return answer.body;
        std::string out;
        char block[4096];
        while (auto n = answer.raw->read(block)) {
          if (*n == 0) break;
          out.append(block, *n);
        }
        return out;
      };
      if (c.times_out) {
        EXPECT_THROW(fetch(), HttpTimeout);
      } else {
        EXPECT_EQ(fetch(), bytes);
      }
    }
  }
}

TEST_F(QuarnSessionTest, AnotherThreadStopsAStalledTransfer) {
  const std::string url = service->add_download("stalled.bin", std::string(100000, 's'));
  QuarnSession session(session_options());
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    FaultRule stall;
    stall.method = "GET";
    stall.path = "/_downloads/stalled.bin";
    // Streamed, 10000 of the 100000 bytes get through, so request() can return and the read loop
    // is what waits. Otherwise the stall comes at 0 bytes and request() itself is held.
    stall.transport.stall_after = streamed ? 10000 : 0;
    service->add_fault(stall);
    std::stop_source stop;
    SessionRequest r = get(url);
    r.timeout = std::chrono::seconds(120);  // the test would hang this long without the stop
    r.stream = streamed;
    r.stop = stop.get_token();
    // Waits until the service has logged the request, so the stop meets a transfer under way and
    // not one that has yet to start.
    std::thread stopper([&] {
      service->wait_for_request([](const LoggedRequest& e) { return e.path == "/_downloads/stalled.bin"; },
                                std::chrono::seconds(30));
      stop.request_stop();
    });
    auto fetch = [&] {
      HttpResponse answer = session.request(r);
      char block[4096];
      while (answer.raw) {
        auto n = answer.raw->read(block);
        if (!n || *n == 0) break;
      }
    };
    EXPECT_THROW(fetch(), HttpRequestAborted);
    // Reached because EXPECT_THROW catches the exception; a std::thread destroyed while joinable
    // would end the process.
    stopper.join();
    // Otherwise the stopper of the next round would find this round's entry at once and stop too
    // early.
    service->clear_requests();
  }
  // The session still works.
  EXPECT_EQ(session.request(get(api("users/me"))).status, 200);
}

}  // namespace
}  // namespace quarn
