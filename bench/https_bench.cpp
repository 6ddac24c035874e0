// Uploads to the loopback service over real TLS: the program's network layer (session pool,
// multipart stream, back-off) against a plain keep-alive libcurl client sending the same bodies
// over one connection (plain_upload.h), in the same run.
//
//   BM_SmallUploads         2,000 uploads of 10 KiB through NetworkLayer (files/s)
//   BM_SmallUploads_Floor   the same uploads by plain libcurl, body built in memory
//   BM_LargeUpload          one upload of 1 GiB from a file through NetworkLayer (MB/s)
//   BM_LargeUpload_Floor    the same upload by plain libcurl, reading the file in its callback
//
// Counters: files or bytes per second, and the TLS handshakes the service counted per iteration
// (the pool must reuse its connections: one per iteration for the small uploads).
//
//   QUARN_BENCH_UPLOAD_SIZE=268435456 build/release/bench/https_bench   (bytes; default 1 GiB)
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plain_upload.h"
#include "desktop_utils/file_utils.h"
#include "local_service/local_service.h"
#include "util/network/network_layer.h"

namespace {

using quarn::local_service::LocalService;

constexpr int kSmallUploads = 2000;
constexpr std::size_t kSmallSize = 10 * 1024;

struct Bench {
  std::filesystem::path folder;
  std::unique_ptr<LocalService> service;
  std::filesystem::path ca_file;
  std::filesystem::path large_file;
  std::string token;
  std::string small_content = std::string(kSmallSize, 's');
  std::atomic<int> counter{0};

  Bench() {
    folder = quarn::create_temp_dir();
    quarn::local_service::LocalServiceOptions options;
    options.data_dir = folder / "service";
    options.io_threads = 2;
    options.state.default_space_amount = 1LL << 42;  // repetitions of the large upload add up
    service = std::make_unique<LocalService>(std::move(options));
    service->start();
    ca_file = folder / "cacert.pem";
    service->write_ca_file(ca_file);
    service->add_user("bench@example.com", "bench-pw", "Bench");
    token = service->issue_tokens("bench@example.com").access_token;
    large_file = folder / "large.bin";
    quarn::bench::write_noise_file(large_file, quarn::bench::large_upload_size());
  }
  ~Bench() {
    service->stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // Removes an uploaded file for good (the large ones would fill the disk over repetitions).
  void purge(const std::string& answer) {
    auto j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.contains("entries")) return;
    const auto id = std::stoll(j["entries"][0]["id"].get<std::string>());
    service->purge(service->user_id("bench@example.com"), id);
  }
  std::string next_name() { return fmt::format("f{}.bin", counter++); }
  std::string metadata(const std::string& name) const { return quarn::bench::plain_upload_metadata(name, "0"); }
};

Bench* bench = nullptr;

std::unique_ptr<quarn::NetworkLayer> make_layer() {
  quarn::NetworkLayerOptions options;
  quarn::QuarnSessionOptions session;
  session.ca_file = bench->ca_file;
  options.session = std::make_shared<quarn::QuarnSession>(session);
  options.token_hosts = std::vector<std::string>{"127.0.0.1:" + std::to_string(bench->service->port())};
  return std::make_unique<quarn::NetworkLayer>(options);
}

quarn::NetworkRequest upload_request(const std::string& name, quarn::MultipartValue file) {
  quarn::NetworkRequest r;
  r.communication_method = quarn::CommunicationMethod::POST;
  r.target_url = bench->service->upload_url() + "files/content";
  r.headers = {{"Authorization", "Bearer " + bench->token}};
  r.identifier = std::string(quarn::BackoffBudgetIdentifier::FILE_OPS);
  r.log_parameters = false;
  r.multiparts = {{"metadata", bench->metadata(name)}, {"file", std::move(file)}};
  return r;
}

std::unique_ptr<quarn::bench::PlainUploadClient> make_plain_client() {
  return std::make_unique<quarn::bench::PlainUploadClient>(bench->ca_file, bench->service->api_url(),
                                                           bench->service->upload_url(), bench->token);
}

void report_handshakes(benchmark::State& state, std::uint64_t before) {
  state.counters["tls_handshakes_per_iteration"] = benchmark::Counter(
      static_cast<double>(bench->service->counters().tls_handshakes - before), benchmark::Counter::kAvgIterations);
}

void BM_SmallUploads(benchmark::State& state) {
  auto layer = make_layer();
  const auto before = bench->service->counters().tls_handshakes;
  for (auto _ : state) {
    for (int i = 0; i < kSmallUploads; ++i) {
      auto r = upload_request(bench->next_name(), quarn::MultipartFile{"f.bin", bench->small_content});
      if (layer->request(r).status != 201) return state.SkipWithError("an upload failed");
    }
    state.PauseTiming();
    layer = make_layer();  // a new pool per iteration: each opens its own connection
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSmallUploads);
  report_handshakes(state, before);
}

void BM_SmallUploads_Floor(benchmark::State& state) {
  const auto before = bench->service->counters().tls_handshakes;
  for (auto _ : state) {
    auto client = make_plain_client();
    for (int i = 0; i < kSmallUploads; ++i) {
      const std::string name = bench->next_name();
      if (!client->upload(bench->metadata(name), name, bench->small_content)) return state.SkipWithError("an upload failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallUploads);
  report_handshakes(state, before);
}

void BM_LargeUpload(benchmark::State& state) {
  auto layer = make_layer();
  const auto size = std::filesystem::file_size(bench->large_file);
  for (auto _ : state) {
    auto stream = std::make_shared<quarn::FileStream>(bench->large_file, O_RDONLY);
    auto r = upload_request(bench->next_name(),
                            quarn::MultipartFile{"large.bin", std::shared_ptr<quarn::ReadableStream>(stream)});
    auto answer = layer->request(r);
    if (answer.status != 201) return state.SkipWithError("the upload failed");
    state.PauseTiming();
    bench->purge(answer.body);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_LargeUpload_Floor(benchmark::State& state) {
  const auto size = std::filesystem::file_size(bench->large_file);
  for (auto _ : state) {
    auto client = make_plain_client();
    const std::string name = bench->next_name();
    const auto answer = client->upload_file(bench->metadata(name), name, bench->large_file);
    if (!answer) return state.SkipWithError("the upload failed");
    state.PauseTiming();
    bench->purge(*answer);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_SmallUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallUploads_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeUpload_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Bench files;
  bench = &files;
  benchmark::RunSpecifiedBenchmarks();
  bench = nullptr;
  benchmark::Shutdown();
  return 0;
}
