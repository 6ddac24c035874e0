// The floor of the upload benchmarks: a plain keep-alive libcurl client of the loopback service over
// TLS 1.2, one connection (one easy handle) for everything it sends, each upload one multipart POST
// to "<upload url>files/content" with the body built in memory or read from a file in curl's read
// callback, and folders made by a JSON POST to "<api url>folders". Also the benches' large input:
// its size (QUARN_BENCH_UPLOAD_SIZE) and its content.
//
//   PlainUploadClient client(ca_file, service.api_url(), service.upload_url(), token);
//   client.upload(plain_upload_metadata("a.bin", "0"), "a.bin", content);   // the answer's body, or none
//   client.upload_file(plain_upload_metadata("big.bin", "0"), "big.bin", path);
//
// Ownership: the client owns its handle; one thread uses it at a time. curl_global_init is the
// program's.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_utils/byte_stream.h"
#include "noise.h"

namespace quarn::bench {

// The size of the large upload: QUARN_BENCH_UPLOAD_SIZE (bytes), 1 GiB by default.
inline std::uint64_t large_upload_size() {
  const char* text = std::getenv("QUARN_BENCH_UPLOAD_SIZE");
  if (text == nullptr || *text == '\0') return 1ULL << 30;
  return std::strtoull(text, nullptr, 10);
}

// The metadata part of an upload: `name` in the folder `parent_id`.
inline std::string plain_upload_metadata(const std::string& name, const std::string& parent_id) {
  return fmt::format(R"({{"name":"{}","parent":{{"id":"{}"}}}})", name, parent_id);
}

class PlainUploadClient {
 public:
  PlainUploadClient(const std::filesystem::path& ca_file, std::string api_url, std::string upload_url,
                    const std::string& token)
      : api_url_(std::move(api_url)), upload_url_(std::move(upload_url)) {
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                                    static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* answer) {
      static_cast<std::string*>(answer)->append(data, size * count);
      return size * count;
    });
    const std::string authorization = "Authorization: Bearer " + token;
    const std::string agent = "User-Agent: Quarn Sync/1.0;Linux/1;bench/64bit";
    multipart_headers_ = curl_slist_append(multipart_headers_, authorization.c_str());
    multipart_headers_ = curl_slist_append(multipart_headers_, "Content-Type: multipart/form-data; boundary=plainboundary");
    multipart_headers_ = curl_slist_append(multipart_headers_, "Expect:");
    multipart_headers_ = curl_slist_append(multipart_headers_, agent.c_str());
    json_headers_ = curl_slist_append(json_headers_, authorization.c_str());
    json_headers_ = curl_slist_append(json_headers_, "Content-Type: application/json");
    json_headers_ = curl_slist_append(json_headers_, "Expect:");
    json_headers_ = curl_slist_append(json_headers_, agent.c_str());
  }
  ~PlainUploadClient() {
    curl_slist_free_all(multipart_headers_);
    curl_slist_free_all(json_headers_);
    curl_easy_cleanup(curl_);
  }
  PlainUploadClient(const PlainUploadClient&) = delete;
  PlainUploadClient& operator=(const PlainUploadClient&) = delete;

  // Uploads `content` as the file `name` described by `metadata`: the answer's body when the
  // service answered 201, otherwise none.
  std::optional<std::string> upload(const std::string& metadata, const std::string& name, const std::string& content) {
    body_ = head(metadata, name);
    body_ += content;
    body_ += kTail;
    prepare_post(upload_url_ + "files/content", multipart_headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    return perform(201);
  }

  // The same with the content read from `path` while it is sent.
  std::optional<std::string> upload_file(const std::string& metadata, const std::string& name,
                                         const std::filesystem::path& path) {
    struct Source {
      std::string head;
      std::size_t head_offset = 0;
      FILE* file = nullptr;
      std::string tail = kTail;
      std::size_t tail_offset = 0;
    } source{head(metadata, name), 0, std::fopen(path.c_str(), "rb")};
    if (source.file == nullptr) return std::nullopt;
    const auto size = std::filesystem::file_size(path);
    auto read = +[](char* out, std::size_t s, std::size_t n, void* p) -> std::size_t {
      auto* src = static_cast<Source*>(p);
      const std::size_t room = s * n;
      if (src->head_offset < src->head.size()) {
        const std::size_t k = std::min(room, src->head.size() - src->head_offset);
        std::memcpy(out, src->head.data() + src->head_offset, k);
        src->head_offset += k;
        return k;
      }
      if (std::size_t k = std::fread(out, 1, room, src->file); k > 0) return k;
      const std::size_t k = std::min(room, src->tail.size() - src->tail_offset);
      std::memcpy(out, src->tail.data() + src->tail_offset, k);
      src->tail_offset += k;
      return k;
    };
    reset_method();
    curl_easy_setopt(curl_, CURLOPT_URL, (upload_url_ + "files/content").c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, multipart_headers_);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, "POST");
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(source.head.size() + size + source.tail.size()));
    auto answer = perform(201);
    std::fclose(source.file);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    return answer;
  }

  // Makes the folder `name` in the folder `parent_id`: the answer's body when the service answered
  // 201, otherwise none.
  std::optional<std::string> create_folder(const std::string& name, const std::string& parent_id) {
    body_ = fmt::format(R"({{"name":"{}","parent":{{"id":"{}"}}}})", name, parent_id);
    prepare_post(api_url_ + "folders", json_headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    return perform(201);
  }

 private:
  static constexpr const char* kTail = "\r\n--plainboundary--\r\n";

  static std::string head(const std::string& metadata, const std::string& name) {
    return "--plainboundary\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: "
           "text/plain\r\n\r\n" +
           metadata + "\r\n--plainboundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  }
  // A POST of a body in memory (after an upload from a file, whose options it clears).
  void prepare_post(const std::string& url, curl_slist* headers) {
    reset_method();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  }
  void reset_method() {
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
  }
  std::optional<std::string> perform(long expected_status) {
    std::string answer;
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(curl_) != CURLE_OK) return std::nullopt;
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code != expected_status) return std::nullopt;
    return answer;
  }

  CURL* curl_ = curl_easy_init();
  std::string api_url_;
  std::string upload_url_;
  std::string body_;
  curl_slist* multipart_headers_ = nullptr;
  curl_slist* json_headers_ = nullptr;
};

// Uploads a local tree as it is: makes `folders` (paths below `root`, each after its parent) on the
// service below its root, then uploads `files` (paths below `root`) one by one, each read from disk
// into memory and sent in one multipart POST. What failed, or none.
inline std::optional<std::string> plain_upload_tree(PlainUploadClient& client, const std::filesystem::path& root,
                                                    const std::vector<std::string>& folders,
                                                    const std::vector<std::string>& files) {
  std::map<std::string, std::string> folder_ids{{"", "0"}};
  const auto parent_of = [](const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  };
  const auto name_of = [](const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  for (const std::string& folder : folders) {
    const auto answer = client.create_folder(name_of(folder), folder_ids.at(parent_of(folder)));
    if (!answer) return "the folder " + folder + " was not made";
    folder_ids[folder] = nlohmann::json::parse(*answer)["id"].get<std::string>();
  }
  for (const std::string& file : files) {
    std::ifstream in(root / file, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string name = name_of(file);
    if (!client.upload(plain_upload_metadata(name, folder_ids.at(parent_of(file))), name, content)) {
      return "the upload of " + file + " failed";
    }
  }
  return std::nullopt;
}

}  // namespace quarn::bench
