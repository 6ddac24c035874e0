// A full listing of 100,000 items from the loopback service over real TLS: the mirror mode's tree
// scan (paged to the completion mark, parsed as it arrives into a spool on disk, every item built
// into a cloud native state) against a plain libcurl GET of the same listing parsed by nlohmann's
// SAX reader with a handler that keeps nothing, in the same run.
//
//   BM_CloudListing        QuarnTreeScan over the listing (items/s)
//   BM_CloudListing_Floor  the same bytes fetched by plain libcurl and SAX-parsed doing nothing
//
// Counters: the answer's size, and the peak resident memory an iteration added, in bytes and as a
// share of the answer's size (the tree scan must not hold the answer as one document).
//
//   QUARN_BENCH_LISTING_ITEMS=1000000 build/release/bench/cloud_listing_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_folder.h"
#include "conf/configuration.h"
#include "local_service/local_service.h"
#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/adapter/quarn_olvec_native_state_source.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/scanner/quarn/gen4/quarn_tree_scan.h"
#include "util/network/network_layer.h"

namespace {

using quarn::local_service::LocalService;

// Unset or empty text gives 100,000. Text that does not start with a number parses as 0, which
// leaves the account without items. The value is read from the environment at each call, once to
// fill the service and again for the floor's item count, so it must not change during a run.
std::int64_t listing_items() {
  const char* text = std::getenv("QUARN_BENCH_LISTING_ITEMS");
  return text == nullptr || *text == '\0' ? 100000 : std::strtoll(text, nullptr, 10);
}

// Hands out one token fixed at construction, with no refresh, so the token has to stay valid for
// the whole run.
class BearerToken final : public quarn::AccessTokenSource {
 public:
  explicit BearerToken(std::string token) : token_(std::move(token)) {}
  std::string access_token() const override { return token_; }

 private:
  std::string token_;
};

// Bytes of the process's peak resident set (VmHWM) and current one (VmRSS).
std::int64_t status_kib(const char* field) {
  // `field` must include its colon and be the start of the line. strtoll then skips the padding
  // and stops at the unit, so "VmRSS:     2048 kB" gives 2048. The result is in KiB; report_memory
  // multiplies by 1024. A field that is not found gives 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}
// Writing 5 sets the kernel's peak (VmHWM) back to the current resident size. The stream is a
// temporary, so it is flushed and closed before the function returns and the next reading sees the
// new peak.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The service, its content and the client side shared by both benchmarks, built once because
// filling the account is slow. `folder` is declared first and so destroyed last, after the members
// that use paths inside it.
struct Bench {
  quarn::bench::BenchFolder folder{"cloud-listing-bench"};
  std::unique_ptr<LocalService> service;
  std::string ca_file;
  std::string token;
  std::string listing_url;
  std::vector<std::unique_ptr<quarn::ScopedConfigurationOverride>> overrides;
  std::shared_ptr<quarn::QuarnServerAPI> api;
  std::shared_ptr<quarn::QuarnListingNativeStateBuilderSource> native_states;
  std::int64_t answer_bytes = 0;

  Bench() {
    quarn::local_service::LocalServiceOptions options;
    options.io_threads = 2;
    service = std::make_unique<LocalService>(std::move(options));
    service->start();
    ca_file = folder.file("cacert.pem");
    service->write_ca_file(ca_file);
    const auto user = service->add_user("bench@example.com", "bench-pw", "Bench");
    token = service->issue_tokens("bench@example.com").access_token;
    const std::int64_t items = listing_items();
    std::int64_t made = 0;
    // `made` counts folders as well as files, so a full folder accounts for 100 items: 100,000
    // gives 1,000 folders of 99 files. The inner check cuts the last folder short: 250 gives two
    // full folders and a third with 49 files.
    for (int f = 0; made < items; ++f) {
      const auto folder_item = service->create_folder(user, 0, "folder-" + std::to_string(f));
      ++made;
      // The service's JSON carries ids as strings, while upload_file takes the parent as a number.
      const auto parent = std::stoll(folder_item["id"].get<std::string>());
      for (int i = 0; i < 99 && made < items; ++i, ++made) {
        service->upload_file(user, parent, "file-" + std::to_string(i) + ".txt", "x");
      }
    }
    listing_url = service->api_url() + "folders/0/items?view=subfolder_sync_forked_tree";
    // Kept in a member so that the overrides last beyond this constructor, for as long as the
    // benchmarks run.
    overrides.push_back(std::make_unique<quarn::ScopedConfigurationOverride>("api.url", quarn::ConfigValue(service->api_url())));
    overrides.push_back(
        std::make_unique<quarn::ScopedConfigurationOverride>("api.upload_url", quarn::ConfigValue(service->upload_url())));
    quarn::NetworkLayerOptions network;
    quarn::QuarnSessionOptions session;
    // The same certificate file that the floor gives to libcurl, so both sides verify the loopback
    // service alike.
    session.ca_file = ca_file;
    network.session = std::make_shared<quarn::QuarnSession>(session);
    network.token_hosts = std::vector<std::string>{"127.0.0.1:" + std::to_string(service->port())};
    api = std::make_shared<quarn::QuarnServerAPI>(
        [] {}, [](const std::string&) {}, false,
        quarn::QuarnServerAPIOptions{.session = std::make_shared<BearerToken>(token),
                                     .network = std::make_shared<quarn::NetworkLayer>(network),
                                     .mode = &quarn::QuarnServerAPIMode::gen4()});
    // Folder "0" is the folder that listing_url names too, so both benchmarks list the same tree.
    native_states = std::make_shared<quarn::QuarnListingNativeStateBuilderSource>(
        std::make_shared<quarn::Gen4QuarnNativeStateBuilder>(quarn::QuarnNativeID("0", quarn::ItemType::FOLDER)));
  }
  ~Bench() { service->stop(); }
};

// Benchmark functions receive only their State, so they reach the fixture through this pointer. It
// is set only while main runs the benchmarks.
Bench* bench = nullptr;

// `peak_growth_kib` is the sum over all iterations, and kAvgIterations divides it by their number:
// three iterations of 2,048 KiB each arrive as 6,144 and are reported as 2,097,152 bytes.
void report_memory(benchmark::State& state, std::int64_t rss_before_kib, std::int64_t peak_growth_kib) {
  state.counters["answer_bytes"] = static_cast<double>(bench->answer_bytes);
  state.counters["peak_growth_bytes"] = benchmark::Counter(static_cast<double>(peak_growth_kib) * 1024.0,
                                                           benchmark::Counter::kAvgIterations);
  // The size is 0 until the floor has fetched an answer; the share is then left out instead of
  // dividing by zero.
  if (bench->answer_bytes > 0) {
    state.counters["peak_growth_per_answer_byte"] =
        benchmark::Counter(static_cast<double>(peak_growth_kib) * 1024.0 / static_cast<double>(bench->answer_bytes),
                           benchmark::Counter::kAvgIterations);
  }
  (void)rss_before_kib;
}

void BM_CloudListing(benchmark::State& state) {
  std::int64_t growth = 0;
  std::int64_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The peak is reset before the current size is read, so the later difference covers this
    // iteration alone. Timing is paused to keep the /proc access out of the result.
    reset_peak();
    const std::int64_t before = status_kib("VmRSS:");
    state.ResumeTiming();
    quarn::QuarnTreeScan scan({.native_states = bench->native_states,
                               .api = bench->api,
                               .api_url = bench->service->api_url(),
                               .spool_folder = bench->folder.file("")});
    // The loop ends on failure as well as at the end of the listing, so only the check after it
    // tells a complete scan from a broken one.
    while (auto item = scan.next_item()) {
      benchmark::DoNotOptimize(*item);
      ++items;
    }
    if (!scan.has_completed_successfully()) return state.SkipWithError("the listing failed");
    state.PauseTiming();
    // Read while the scan still exists. Its destruction comes at the end of the loop body, after
    // timing has resumed, and is therefore timed.
    growth += status_kib("VmHWM:") - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(items);
  report_memory(state, 0, growth);
}

// Returning true tells the parser to go on, so the whole text is tokenized but nothing is stored.
// Returning false from parse_error makes sax_parse report failure.
struct NullSax final : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void BM_CloudListing_Floor(benchmark::State& state) {
  std::int64_t growth = 0;
  CURL* curl = curl_easy_init();
  // curl_slist_append copies the text, so the temporary string may go. The list itself must live
  // until the last transfer and is freed after the loop.
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + bench->token).c_str());
  headers = curl_slist_append(headers, "User-Agent: Quarn Sync/1.0;Linux/1;bench/64bit");
  curl_easy_setopt(curl, CURLOPT_CAINFO, bench->ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, bench->listing_url.c_str());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning any count other than the bytes received would make libcurl
  // abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  // One handle serves every iteration, so libcurl can reuse its connection and later iterations
  // need not repeat the TLS handshake.
  for (auto _ : state) {
    state.PauseTiming();
    // Clearing alone keeps the capacity. Giving the buffer back lets each iteration's growth
    // include the memory for the whole answer again.
    body.clear();
    body.shrink_to_fit();
    reset_peak();
    const std::int64_t before = status_kib("VmRSS:");
    state.ResumeTiming();
    if (curl_easy_perform(curl) != CURLE_OK) return state.SkipWithError("the plain GET failed");
    NullSax sax;
    if (!nlohmann::json::sax_parse(body, &sax)) return state.SkipWithError("the listing does not parse");
    state.PauseTiming();
    // Stored in the fixture because report_memory needs it to work out the growth per answer byte.
    bench->answer_bytes = static_cast<std::int64_t>(body.size());
    growth += status_kib("VmHWM:") - before;
    state.ResumeTiming();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations() * listing_items());
  report_memory(state, 0, growth);
}

// Wall time is used because much of the work is waiting for the service, which the benchmark
// thread's CPU time would not show.
BENCHMARK(BM_CloudListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CloudListing_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench b;
  // `b` outlives the run, and the pointer is cleared before its destructor stops the service.
  bench = &b;
  benchmark::RunSpecifiedBenchmarks();
  bench = nullptr;
  benchmark::Shutdown();
  return 0;
}
