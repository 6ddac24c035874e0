// Hashing and copying one large file (1 GiB by default), against the system's own tools on the same
// file in the same run. The source stays in the page cache; before every copy the copies of earlier
// runs are written out (`sync`, not counted), so that neither side pays for the other's dirty pages.
//
//   BM_FileSha1                      file_sha1 of the file
//   BM_FileSha1_Floor                `openssl dgst -sha1` of the file
//   BM_FileSha1BesideSha1sum         file_sha1 again, ...
//   BM_FileSha1BesideSha1sum_Floor   ... beside `sha1sum` of the file
//   BM_CopyContentStream             copy_content_stream from the file to a new file (the SHA-1 of
//                                    the bytes written comes with it)
//   BM_CopyContentStream_Floor       a plain loop doing the same work: read 1 MiB, SHA-1 it
//                                    (OpenSSL's EVP digest), write it to the new file
//   BM_CopyContentStreamBesideCp     copy_content_stream again, ...
//   BM_CopyContentStreamBesideCp_Floor ... beside `cp` of the file to a new file, which hashes
//                                    nothing (an in-kernel copy_file_range): a bound no hashing
//                                    copy can reach
//
//   QUARN_BENCH_FILE_SIZE=268435456 build/release/bench/sha1_copy_bench   (bytes; default 1 GiB)
//   QUARN_BENCH_DIR=/var/tmp ...                                           (default: system temp folder)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "desktop_utils/byte_stream.h"
#include "desktop_utils/file_utils.h"
#include "os/process.h"

namespace {

std::uint64_t file_size_from_environment() {
  const char* text = std::getenv("QUARN_BENCH_FILE_SIZE");
  if (text == nullptr || *text == '\0') return 1ULL << 30;
  return std::strtoull(text, nullptr, 10);
}

// The benchmark's folder and its source file, made once and removed at the end.
struct BenchFiles {
  std::filesystem::path folder;
  std::filesystem::path source;
  std::uint64_t size = 0;

  BenchFiles() {
    if (const char* dir = std::getenv("QUARN_BENCH_DIR"); dir != nullptr && *dir != '\0') setenv("TMPDIR", dir, 1);
    folder = quarn::create_temp_dir();
    source = folder / "source.bin";
    size = file_size_from_environment();
    // Bytes that vary, so no layer can shortcut runs of zeros.
    quarn::FileStream out(source, O_WRONLY | O_CREAT | O_TRUNC);
    std::string block(1 << 20, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t written = 0; written < size;) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(block.data() + i, &state, 8);
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
      out.write(std::span<const char>(block.data(), n));
      written += n;
    }
    ::sync();
  }
  ~BenchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  BenchFiles(const BenchFiles&) = delete;
  BenchFiles& operator=(const BenchFiles&) = delete;
};

BenchFiles* files = nullptr;

void run_tool(benchmark::State& state, const std::vector<std::string>& argv) {
  quarn::os::ChildProcess child = quarn::os::spawn_process(argv, {.discard_output = true});
  std::optional<int> status = child.wait(std::chrono::hours(1));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) state.SkipWithError((argv[0] + " failed").c_str());
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files->size));
}

// ---- Hashing -----------------------------------------------------------------------------------

void BM_FileSha1(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn::file_sha1(files->source));
  finish(state);
}
BENCHMARK(BM_FileSha1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSha1_Floor(benchmark::State& state) {
  for (auto _ : state) run_tool(state, {"openssl", "dgst", "-sha1", files->source.string()});
  finish(state);
}
BENCHMARK(BM_FileSha1_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSha1BesideSha1sum(benchmark::State& state) { BM_FileSha1(state); }
BENCHMARK(BM_FileSha1BesideSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSha1BesideSha1sum_Floor(benchmark::State& state) {
  for (auto _ : state) run_tool(state, {"sha1sum", files->source.string()});
  finish(state);
}
BENCHMARK(BM_FileSha1BesideSha1sum_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Copying -----------------------------------------------------------------------------------

void remove_copy(const std::filesystem::path& destination) {
  std::error_code ignored;
  std::filesystem::remove(destination, ignored);
  ::sync();
}

// Removes the previous copy and writes every dirty page out, outside the time measured.
void prepare_copy(benchmark::State& state, const std::filesystem::path& destination) {
  state.PauseTiming();
  remove_copy(destination);
  state.ResumeTiming();
}

void BM_CopyContentStream(benchmark::State& state) {
  const std::filesystem::path destination = files->folder / "copy.bin";
  for (auto _ : state) {
    prepare_copy(state, destination);
    quarn::FileStream source(files->source, O_RDONLY);
    quarn::FileStream sink(destination, O_WRONLY | O_CREAT | O_TRUNC);
    benchmark::DoNotOptimize(quarn::copy_content_stream(source, sink));
  }
  remove_copy(destination);
  finish(state);
}
BENCHMARK(BM_CopyContentStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the source in 1 MiB blocks, hashes each and writes it to `destination`: the SHA-1's text.
std::string plain_hashing_copy(const std::filesystem::path& source, const std::filesystem::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = in >= 0 && out >= 0 && context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1;
  std::vector<char> block(1 << 20);
  while (ok) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(n)) == 1;
    for (ssize_t written = 0; ok && written < n;) {
      const ssize_t w = ::write(out, block.data() + written, static_cast<std::size_t>(n - written));
      ok = w > 0;
      written += w > 0 ? w : 0;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

void BM_CopyContentStream_Floor(benchmark::State& state) {
  const std::filesystem::path destination = files->folder / "plain.bin";
  for (auto _ : state) {
    prepare_copy(state, destination);
    const std::string sha1 = plain_hashing_copy(files->source, destination);
    if (sha1.empty()) state.SkipWithError("the plain copy failed");
    benchmark::DoNotOptimize(sha1);
  }
  remove_copy(destination);
  finish(state);
}
BENCHMARK(BM_CopyContentStream_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyContentStreamBesideCp(benchmark::State& state) { BM_CopyContentStream(state); }
BENCHMARK(BM_CopyContentStreamBesideCp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyContentStreamBesideCp_Floor(benchmark::State& state) {
  const std::filesystem::path destination = files->folder / "cp.bin";
  for (auto _ : state) {
    prepare_copy(state, destination);
    run_tool(state, {"cp", files->source.string(), destination.string()});
  }
  remove_copy(destination);
  finish(state);
}
BENCHMARK(BM_CopyContentStreamBesideCp_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchFiles bench_files;
  files = &bench_files;
  std::cerr << "file of " << bench_files.size << " bytes in " << bench_files.folder.string() << "\n";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
