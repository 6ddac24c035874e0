// A 1 GiB upload through the network layer, with the peak memory of the process watched: the body
// is read from its file block by block, so the peak grows by a few buffers, not by the file.
// About half a minute in the dev build.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <cstddef>
// The sanitizer runtime's count of live heap bytes (from its allocator interface).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "util/network/loopback_fixture.h"
#include "util/network/network_layer.h"

namespace quarn {
namespace {

// The peak memory of the process while it lives. Without a sanitizer: the peak resident set
// (VmHWM, reset at the start). Under a sanitizer, whose allocator keeps freed blocks resident for a
// while, the live heap as its allocator counts it, sampled every few milliseconds.
class PeakMemory {
 public:
  PeakMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    start_ = static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
    peak_ = start_;
    sampler_ = std::thread([this] {
      while (!stop_) {
        const long now = static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
#else
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = vm_hwm();
#endif
  }
  ~PeakMemory() { stop(); }
  // KiB above the start.
  long growth() {
    stop();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return peak_ - start_;
#else
    return vm_hwm() - start_;
#endif
  }

 private:
  void stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  static long vm_hwm() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  long start_ = 0;
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

class LargeUploadTest : public test_support::LoopbackServiceTest {
 protected:
  // Contents go to a data folder on disk, so the service holds no copy in memory either.
  local_service::LocalServiceOptions service_options() override {
    auto options = LoopbackServiceTest::service_options();
    options.data_dir = dir.path() / "service";
    return options;
  }
};

TEST_F(LargeUploadTest, OneGibibyteUploadRunsInFlatMemory) {
  constexpr std::uint64_t kSize = 1ULL << 30;
  const auto path = dir.path() / "large.bin";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);  // sparse: reads cost no disk
    std::string head(4096, 'h');
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ::close(fd);
  }
  NetworkLayerOptions options;
  options.session = std::make_shared<QuarnSession>(session_options());
  options.token_hosts = std::vector<std::string>{"127.0.0.1:" + std::to_string(service->port())};
  NetworkLayer layer(options);
  NetworkRequest r;
  r.communication_method = CommunicationMethod::POST;
  r.target_url = service->upload_url() + "files/content";
  r.headers = {{"Authorization", bearer()}};
  r.identifier = std::string(BackoffBudgetIdentifier::FILE_OPS);
  r.log_parameters = false;
  auto stream = std::make_shared<FileStream>(path, O_RDONLY);
  r.multiparts = {{"metadata", std::string(R"({"name":"large.bin","parent":{"id":"0"}})")},
                  {"file", MultipartFile{"large.bin", std::shared_ptr<ReadableStream>(stream)}}};

  PeakMemory peak;
  HttpResponse answer = layer.request(r);
  const long growth = peak.growth();
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body)["entries"][0]["size"], kSize);
  // Client and service together: well under a tenth of the body.
  EXPECT_LT(growth, 96 * 1024) << "the peak grew by " << growth << " KiB";
}

}  // namespace
}  // namespace quarn
