// A 1 GiB upload through the network layer, with the peak memory of the process watched: the body
// is read from its file block by block, so the peak grows by a few buffers, not by the file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "util/network/loopback_fixture.h"
#include "util/network/network_layer.h"

namespace quarn {
namespace {

// The peak resident set of the process in KiB (VmHWM), reset to the current size when asked.
long peak_rss_kib(bool reset) {
  if (reset) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class LargeUploadTest : public test_support::LoopbackServiceTest {
 protected:
  void SetUp() override {
    // Contents go to a data folder on disk, so the service holds no copy in memory either.
    local_service::LocalServiceOptions options;
    options.data_dir = dir.path() / "service";
    service = std::make_unique<local_service::LocalService>(std::move(options));
    service->start();
    ca_file = dir.path() / "cacert.pem";
    service->write_ca_file(ca_file);
    service->add_user("alice@example.com", "alice-pw", "Alice");
    token = service->issue_tokens("alice@example.com").access_token;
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

  const long before = peak_rss_kib(true);
  HttpResponse answer = layer.request(r);
  const long after = peak_rss_kib(false);
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body)["entries"][0]["size"], kSize);
  ASSERT_GT(before, 0);
  // Client and service together: well under a tenth of the body.
  EXPECT_LT(after - before, 96 * 1024) << "peak grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
}  // namespace quarn
