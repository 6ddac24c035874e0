// Hashing, copying, names, temporary files and clean-up of desktop_utils/file_utils; the space and
// volume functions are in file_utils_volumes.cpp.
#include "desktop_utils/file_utils.h"
#include "desktop_utils/hex.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "desktop_utils/log/log.h"
#include "desktop_utils/string_utils.h"
#include "desktop_utils/thread.h"
#include "os/temporary_name.h"

namespace quarn {

namespace {

// Gives the untyped context_ pointer of Sha1 its OpenSSL type back. Nothing is checked; null stays
// null.
EVP_MD_CTX* evp(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// Runs a function when the scope ends, however it ends.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  // Not copyable, since a copy would run the function a second time.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // A destructor is noexcept by default, so an exception that leaves f_ ends the program; a
  // function that may throw has to catch inside itself.
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

// Takes the error as a value: save errno before making another call that may change it.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// ---- The copy of a large file ------------------------------------------------------------------
//
// The calling thread reads blocks and hashes them; a writer thread writes them in the order they
// were read, so that reading and hashing one block overlaps with writing the one before. The digest
// is the digest of exactly the blocks handed to the writer, and the copy only counts as done when
// the writer has written all of them.

// Blocks small enough to be hashed while the read has left them in the core's cache; enough of them
// that neither side waits for the other.
constexpr std::size_t kPipelineBlocks = 8;

// Shared by the reading thread and the writer; `mutex` guards every field but `memory`.
struct CopyPipeline {
  std::mutex mutex;
  // One condition serves every change of state (block queued, block freed, either side done). Both
  // threads wait on it with different predicates, hence notify_all.
  std::condition_variable changed;
  // Views into `memory`, oldest first, each as long as the bytes read into it, so a view may be
  // shorter than a block.
  std::deque<std::span<const char>> to_write;
  // Starts of the blocks that are neither queued nor in the hands of a thread. When it is empty
  // the reader waits, which bounds the memory of the copy.
  std::vector<char*> free_blocks;
  // Set on every way out of the read loop. The writer ends only when this is set and the queue is
  // empty, so blocks already queued are still written.
  bool reading_done = false;
  // Set last by the writer, after success and failure alike; from then on it no longer touches the
  // destination.
  bool writer_done = false;
  std::exception_ptr write_error;
  // Needs no lock: each block belongs to one side at a time, and its pointer changes hands through
  // the queues under `mutex`.
  std::unique_ptr<char[]> memory;
};

// Whether `source` is a file whose rest is large enough for the pipelined copy to pay off, and
// `destination` a file that the writer thread may write on its own.
bool is_large_file_copy(ReadableStream& source, WritableStream& destination) {
  // The pipeline needs real file descriptors on both sides; any other stream takes the plain loop
  // in copy_content_stream.
  auto* source_file = dynamic_cast<FileStream*>(&source);
  if (source_file == nullptr || dynamic_cast<FileStream*>(&destination) == nullptr || !source_file->is_open()) {
    return false;
  }
  struct stat st {};
  if (::fstat(source_file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Seeking by 0 from the current position moves nothing and reports the offset. Only the rest of
  // the file counts: at offset 90 of 100 bytes, 10 are left to copy.
  const off_t position = ::lseek(source_file->fd(), 0, SEEK_CUR);
  return position >= 0 && st.st_size - position >= static_cast<off_t>(PIPELINED_COPY_MINIMUM_SIZE);
}

// Body of the writer thread. It takes blocks in queue order, writes them and hands them back for
// refilling. An exception must not leave the thread, so it is stored for copy_large_file to
// rethrow.
void write_blocks(CopyPipeline& pipeline, WritableStream& destination) {
  try {
    for (;;) {
      std::span<const char> block;
      {
        std::unique_lock lock(pipeline.mutex);
        pipeline.changed.wait(lock, [&] { return !pipeline.to_write.empty() || pipeline.reading_done; });
        // After the wait an empty queue can only mean that reading is done, so nothing more will
        // come.
        if (pipeline.to_write.empty()) break;
        block = pipeline.to_write.front();
        pipeline.to_write.pop_front();
      }
      // Written without the lock, so that the reader can fill and queue other blocks meanwhile.
      destination.write(block);
      std::lock_guard lock(pipeline.mutex);
      // The const_cast is allowed because the block lies in `memory`, which was allocated as plain
      // char; only the view of it is const.
      pipeline.free_blocks.push_back(const_cast<char*>(block.data()));
      pipeline.changed.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(pipeline.mutex);
    pipeline.write_error = std::current_exception();
  }
  // Reached from the normal end and from the handler alike. Without this notice the reader would
  // wait forever.
  std::lock_guard lock(pipeline.mutex);
  pipeline.writer_done = true;
  pipeline.changed.notify_all();
}

// Blocks circulate: the reader takes one from free_blocks, fills and hashes it and queues it in
// to_write; the writer writes it and puts it back. Both threads are brought to a stop before any
// error is raised or the digest returned.
std::string copy_large_file(ReadableStream& source, WritableStream& destination,
                            const ProgressCallback& progress_callback) {
  // Shared with the writer's closure, because the wait for the thread's end below is bounded and
  // the thread may still be leaving its last lock when this function returns.
  auto pipeline = std::make_shared<CopyPipeline>();
  pipeline->memory = std::make_unique_for_overwrite<char[]>(kPipelineBlocks * PIPELINED_COPY_BLOCK_SIZE);
  for (std::size_t i = 0; i < kPipelineBlocks; ++i) {
    pipeline->free_blocks.push_back(pipeline->memory.get() + i * PIPELINED_COPY_BLOCK_SIZE);
  }
  // Offset 0 with length 0 means the whole file. This is only a hint to the kernel, so its result
  // is not looked at.
  if (const auto* file = dynamic_cast<FileStream*>(&source)) ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The writer uses `destination` only until it reports that it is done, which this function waits
  // for on every way out.
  Thread writer([pipeline, &destination] { write_blocks(*pipeline, destination); }, "ContentCopyWriter",
                /*daemon=*/true);
  writer.start();

  SafeBlockingFileReadProxy reader(source);
  Sha1 sha1;
  std::uint64_t bytes_written = 0;
  std::exception_ptr read_error;
  try {
    if (progress_callback) progress_callback(bytes_written);
    for (;;) {
      char* block = nullptr;
      {
        std::unique_lock lock(pipeline->mutex);
        // Also wakes for a writer that has failed; otherwise the reader could wait for a free
        // block that nobody will return.
        pipeline->changed.wait(lock, [&] { return !pipeline->free_blocks.empty() || pipeline->writer_done; });
        if (pipeline->writer_done) break;  // it failed: its error is raised below
        block = pipeline->free_blocks.back();
        pipeline->free_blocks.pop_back();
      }
      // Reading and hashing happen outside the lock: the block has left free_blocks and is not yet
      // queued, so no other thread sees it.
      const std::size_t n = reader.read(std::span<char>(block, PIPELINED_COPY_BLOCK_SIZE));
      if (n > 0) sha1.update(std::span<const char>(block, n));
      {
        std::lock_guard lock(pipeline->mutex);
        // A read of 0 bytes is the end of the source. The unused block goes back and nothing is
        // queued, so the writer never gets an empty block.
        if (n == 0) {
          pipeline->free_blocks.push_back(block);
          break;
        }
        pipeline->to_write.emplace_back(block, n);
        pipeline->changed.notify_all();
      }
      // Counts bytes handed to the writer, which may not have written them yet. Only the last
      // progress call, after the wait below, reports a finished copy.
      bytes_written += n;
      if (progress_callback) progress_callback(bytes_written);
    }
  } catch (...) {
    // Holds errors of the source, of hashing and of the progress callback. Raising them here would
    // leave the function while the writer still uses `destination`.
    read_error = std::current_exception();
  }
  {
    std::unique_lock lock(pipeline->mutex);
    pipeline->reading_done = true;
    pipeline->changed.notify_all();
    pipeline->changed.wait(lock, [&] { return pipeline->writer_done; });
  }
  writer.wait_for_end(Seconds(60));  // it has ended its work; this only lets the thread go
  // A write error goes first when both sides failed. Either one prevents the digest from being
  // returned for an incomplete copy.
  if (pipeline->write_error) std::rethrow_exception(pipeline->write_error);
  if (read_error) std::rethrow_exception(read_error);
  if (progress_callback) progress_callback(bytes_written);
  return sha1.hex_digest();
}

}  // namespace

// ---- Hashing -----------------------------------------------------------------------------------

Sha1::Sha1() : context_(EVP_MD_CTX_new()) {
  // The destructor does not run when a constructor throws, so the context is freed here by hand;
  // EVP_MD_CTX_free accepts null.
  if (context_ == nullptr || EVP_DigestInit_ex(evp(context_), EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(evp(context_));
    throw std::runtime_error("cannot start a SHA-1");
  }
}

Sha1::~Sha1() { EVP_MD_CTX_free(evp(context_)); }

void Sha1::update(std::span<const char> data) {
  // Empty data is skipped, so a null pointer from an empty span never reaches OpenSSL.
  if (!data.empty() && EVP_DigestUpdate(evp(context_), data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-1 update failed");
  }
}

// Finishes the digest, so call it once, after the last update(): OpenSSL takes no more data into a
// finalized context. SHA-1 yields 20 bytes.
std::string Sha1::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(evp(context_), digest, &size) != 1) throw std::runtime_error("SHA-1 digest failed");
  return to_hex({digest, size});
}

std::string data_sha1(std::string_view data) {
  Sha1 sha1;
  sha1.update(data);
  return sha1.hex_digest();
}

// Hashes from the stream's current position to its end, not from its start, and then puts the
// position back. Progress notices of the stream are switched off meanwhile, so hashing is not
// reported as a transfer.
std::string pyfile_sha1(ReadableStream& py_stream) {
  auto* progress = dynamic_cast<ChunkTransferProgressNotifying*>(&py_stream);
  if (progress != nullptr) progress->disable_chunk_file_transfer_progress_notification();
  ScopeExit reenable([progress] {
    if (progress != nullptr) progress->enable_chunk_file_transfer_progress_notification();
  });
  // A stream that cannot tell its position gives no value here and is left where the hashing ends.
  const std::optional<std::uint64_t> start = py_stream.tell();
  // Declared after `reenable` and therefore run before it: the seek back still happens with the
  // notices off. The exception is caught here because it must not leave ScopeExit's destructor.
  ScopeExit restore([&py_stream, start] {
    if (start) {
      try {
        py_stream.seek(*start);
      } catch (const std::exception& e) {
        QLOG_WARNING("Could not restore the stream position after hashing: {}", e.what());
      }
    }
  });

  SafeBlockingFileReadProxy reader(py_stream);
  auto buffer = std::make_unique_for_overwrite<char[]>(SHA1_BUFFER_SIZE);
  Sha1 sha1;
  while (std::size_t n = reader.read(std::span<char>(buffer.get(), SHA1_BUFFER_SIZE))) {
    sha1.update(std::span<const char>(buffer.get(), n));
  }
  return sha1.hex_digest();
}

std::string file_sha1(const std::filesystem::path& sys_path) {
  FileStream file(sys_path, O_RDONLY);
  return pyfile_sha1(file);
}

bool file_is_in_gzip_format(const std::filesystem::path& sys_path) {
  FileStream file(sys_path, O_RDONLY);
  char magic[2] = {};
  std::size_t got = 0;
  // One read may deliver a single byte, so the loop goes on until both are there. A file shorter
  // than two bytes, or a read that would block, counts as not gzip.
  while (got < sizeof(magic)) {
    std::optional<std::size_t> n = file.read(std::span<char>(magic + got, sizeof(magic) - got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  // Where char is signed, the byte 0x8B reads as -117 and would never equal 139 without the cast.
  return static_cast<unsigned char>(magic[0]) == 0x1F && static_cast<unsigned char>(magic[1]) == 0x8B;
}

// ---- Retrying reads ----------------------------------------------------------------------------

SafeBlockingFileReadProxy::SafeBlockingFileReadProxy(ReadableStream& file_to_wrap, Sleeper sleeper)
    : file_(file_to_wrap), sleeper_(std::move(sleeper)) {
  // An empty sleeper is replaced once here, so read() can call it without a check.
  if (!sleeper_) sleeper_ = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
}

// A read without a value is turned into BlockingIOError, so both ways of reporting "would block"
// share one retry path. MAX_RETRIES counts attempts, not repeats: with 3 there would be three
// reads and two sleeps, and then the error is raised. Other exceptions pass through at once.
std::size_t SafeBlockingFileReadProxy::read(std::span<char> buffer) {
  for (int attempt = 1;; ++attempt) {
    try {
      std::optional<std::size_t> n = file_.read(buffer);
      if (n) return *n;
      throw BlockingIOError("read could not complete without blocking");
    } catch (const BlockingIOError&) {
      if (attempt >= MAX_RETRIES) throw;
    }
    sleeper_(DELAY_AFTER_TIMEOUT);
  }
}

// Returns what one successful read delivers, which may be less than `size`; an empty string for a
// nonzero size means the end of the stream.
std::string SafeBlockingFileReadProxy::read(std::size_t size) {
  std::string data(size, '\0');
  data.resize(read(std::span<char>(data.data(), data.size())));
  return data;
}

std::string SafeBlockingFileReadProxy::readline() {
  throw NotImplementedError("Retry-safe readLine not yet implemented");
}

std::string SafeBlockingFileReadProxy::readall() {
  throw NotImplementedError("Retry-safe readall not yet implemented");
}

// ---- Copying -----------------------------------------------------------------------------------

std::string copy_content_stream(ReadableStream& source_content_stream, WritableStream& destination_content_stream,
                                const ProgressCallback& progress_callback) {
  // Both paths hash the bytes as read and report progress in the same pattern, so the caller
  // cannot tell which was taken.
  if (is_large_file_copy(source_content_stream, destination_content_stream)) {
    return copy_large_file(source_content_stream, destination_content_stream, progress_callback);
  }
  SafeBlockingFileReadProxy reader(source_content_stream);
  auto buffer = std::make_unique_for_overwrite<char[]>(COPY_BUFFER_SIZE);
  Sha1 sha1;
  std::uint64_t bytes_written = 0;
  if (progress_callback) progress_callback(bytes_written);
  while (true) {
    const std::size_t n = reader.read(std::span<char>(buffer.get(), COPY_BUFFER_SIZE));
    if (n > 0) {
      const std::span<const char> block(buffer.get(), n);
      sha1.update(block);
      destination_content_stream.write(block);
      bytes_written += n;
    }
    // Also called for the final empty read, so the last total is reported twice: two blocks of 10
    // bytes give 0, 10, 20, 20.
    if (progress_callback) progress_callback(bytes_written);
    if (n == 0) break;
  }
  return sha1.hex_digest();
}

std::string copy_content_stream_to_sys_path(ReadableStream& content_stream,
                                            const std::filesystem::path& dest_file_sys_path) {
  // O_TRUNC empties an existing file before anything is read, so the source must not be the same
  // file. A copy that fails later does not bring the old content back.
  FileStream destination(dest_file_sys_path, O_WRONLY | O_CREAT | O_TRUNC);
  return copy_content_stream(content_stream, destination);
}

// ---- Names -------------------------------------------------------------------------------------

std::string build_conflict_name(const ConflictNameParts& parts) {
  // "report", "copy", "2" and ".txt" give "report (copy 2).txt"; with an empty index, "report
  // (copy).txt". The extension has to bring its own point.
  std::string name = parts.item_name + " (" + parts.suffix;
  if (!parts.index.empty()) name += " " + parts.index;
  return name + ")" + parts.extension;
}

std::optional<ParsedConflictName> parse_conflict_name(std::string_view name_or_path) {
  // ICU matches without recursion (a long path cannot exhaust the stack) and by whole characters.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    // Compiled on the first call and then shared; initialization of a static local is thread-safe,
    // and each call makes its own matcher from the pattern.
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(CONFLICT_COPY_NAME_REGEX.data(),
                                                      static_cast<int32_t>(CONFLICT_COPY_NAME_REGEX.size()))),
        0, parse_error, status));
    if (U_FAILURE(status)) throw std::logic_error("bad conflict-copy pattern");
    return compiled;
  }();
  // Rejected up front, because ICU reads broken sequences as replacement characters, which the
  // pattern could then match.
  if (!is_valid_utf8(name_or_path)) return std::nullopt;

  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this text without copying it. It is declared first, so it is closed only
  // after the matcher is gone.
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, name_or_path.data(), static_cast<int64_t>(name_or_path.size()), &status), &utext_close);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
  // One check covers both calls: ICU functions do nothing when the status they are given already
  // holds a failure.
  if (U_FAILURE(status)) return std::nullopt;
  matcher->reset(text.get());
  // matches() demands that the pattern cover the whole text, not just a part of it.
  if (!matcher->matches(status) || U_FAILURE(status)) return std::nullopt;

  // Indices into a UTF-8 UText are byte offsets of the original text.
  auto group = [&](int32_t number) -> std::optional<std::string> {
    UErrorCode group_status = U_ZERO_ERROR;
    int64_t start = matcher->start64(number, group_status);
    int64_t end = matcher->end64(number, group_status);
    // An optional group that took no part in the match has start -1. It gives no value, which
    // differs from a group that matched an empty text.
    if (U_FAILURE(group_status) || start < 0) return std::nullopt;
    return std::string(name_or_path.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  };
  ParsedConflictName parsed;
  parsed.name = group(1).value_or("");
  parsed.count = group(4);
  // The pattern has two alternatives: with a count the suffix is in group 3, without one in group
  // 5.
  parsed.suffix = parsed.count ? group(3).value_or("") : group(5).value_or("");
  parsed.extension = group(6);
  return parsed;
}

// Accepts a name only if it was made with exactly this suffix; an empty suffix matches nothing.
std::optional<ParsedConflictName> parse_conflict_copy_name(std::string_view name_or_path, std::string_view suffix) {
  std::optional<ParsedConflictName> parsed = parse_conflict_name(name_or_path);
  if (!parsed || suffix.empty()) return std::nullopt;
  if (parsed->suffix == suffix) return parsed;
  // The first copy made with a suffix that ends in a blank and digits reads as a numbered copy of a
  // shorter suffix.
  if (parsed->count && parsed->suffix + " " + *parsed->count == suffix) {
    parsed->suffix = std::string(suffix);
    parsed->count.reset();
    return parsed;
  }
  return std::nullopt;
}

bool is_conflict_copy_name(std::string_view name_or_path, std::string_view suffix) {
  return parse_conflict_copy_name(name_or_path, suffix).has_value();
}

std::string get_temporary_name(std::string_view name) { return os::temporary_name(name); }

// The same bits give the same name. The top byte of low_bits is dropped, since a width of 14 is
// only a minimum and a larger value would print more digits: 0xFF00000000000002 becomes
// 00000000000002.
std::string get_temporary_name(std::string_view name, std::uint64_t high_bits, std::uint64_t low_bits) {
  // 64 + 56 bits: exactly 30 hexadecimal digits, leading zeros kept.
  return fmt::format("{}-quarnsync-tmp-{:016x}{:014x}", name, high_bits, low_bits & 0x00FFFFFFFFFFFFFFULL);
}

// Gives the extension with its point, as a view into `path` that is valid only as long as the
// path's characters: "a.tar.gz" gives ".gz".
std::string_view path_extension(std::string_view path) {
  // Only the last component is searched, so the point in "dir.d/file" is not taken for an
  // extension.
  std::size_t slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  // Leading points belong to the name (".bashrc" has no extension).
  if (last.find_first_not_of('.') >= dot) return {};
  return last.substr(dot);
}

// Without the point and case-folded, for comparing: "Photo.JPG" gives "jpg". A name that ends in a
// point gives the empty text, like a name without an extension.
std::string get_file_extension(std::string_view path) {
  const std::string_view extension = path_extension(path);
  return extension.empty() ? std::string() : casefold(extension.substr(1));
}

std::string windows_pretty_print_extended_sys_path(std::string_view sys_path) {
  // Only Windows paths carry the extended-length prefix; this build runs elsewhere.
  return std::string(sys_path);
}

// ---- Temporary files and folders, clean-up -----------------------------------------------------

std::filesystem::path get_system_temp_dir() {
  // Candidates are tried in order, environment first. The first existing folder that allows
  // writing and entering wins; if none does, the current folder is used.
  std::vector<std::filesystem::path> candidates;
  for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') candidates.emplace_back(value);
  }
  for (const char* folder : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(folder);
  for (const std::filesystem::path& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(candidate.c_str(), W_OK | X_OK) == 0) {
      // A relative value such as "tmp" in TMPDIR is bound to the current folder now, so a later
      // change of folder does not move it.
      return std::filesystem::absolute(candidate);
    }
  }
  return std::filesystem::current_path();
}

std::filesystem::path create_temp_dir() {
  std::string templ = (get_system_temp_dir() / "tmpXXXXXX").native();
  // mkdtemp creates the folder, for its owner only, and writes the chosen name over the X's in
  // `templ`, which is why the buffer must be writable.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder in " + templ);
  }
  return templ;
}

NamedTemporaryFile::NamedTemporaryFile(int flags, const TemporaryFileOptions& options) {
  std::filesystem::path folder = options.dir ? *options.dir : get_system_temp_dir();
  std::string templ = (folder / (options.prefix + "XXXXXX" + options.suffix)).native();
  // Creates a new file under a name that did not exist. The suffix length tells mkostemps where
  // the X's end.
  int fd = ::mkostemps(templ.data(), static_cast<int>(options.suffix.size()), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file in " + folder.string());
  ::close(fd);
  path_ = templ;
  try {
    // Opened again by name with the caller's flags. The file exists and is empty, so creating and
    // truncating are taken out: if it has vanished, the open fails instead of making another file.
    // O_NOFOLLOW refuses a link in its place.
    file_.emplace(path_, (flags & ~(O_CREAT | O_TRUNC)) | O_NOFOLLOW);
  } catch (...) {
    ::unlink(path_.c_str());
    // The destructor does not run for an object whose constructor throws, hence the unlink above.
    throw;
  }
}

NamedTemporaryFile::~NamedTemporaryFile() {
  // Closes the file before its name is removed. The destructor needs no check for a missing file,
  // as a failed unlink is ignored.
  file_.reset();
  ::unlink(path_.c_str());
}

// Looks at the folder's direct entries only. Failures are logged and not raised, and one file that
// cannot be deleted does not stop the others.
void remove_matching_files(const std::optional<std::filesystem::path>& folder_sys_path,
                           std::string_view file_name_pattern) {
  if (!folder_sys_path) {
    QLOG_DEBUG("Remove matching files: no folder specified");
    return;
  }
  // fnmatch needs a terminated string, which a string_view does not promise.
  const std::string pattern(file_name_pattern);
  std::error_code error;
  std::filesystem::directory_iterator it(*folder_sys_path, error);
  if (error) {
    QLOG_DEBUG("Folder {} had error: {}", folder_sys_path->string(), error.message());
    return;
  }
  // When increment() fails, the iterator becomes the end iterator: the loop stops and the error is
  // logged below it.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::filesystem::path& entry = it->path();
    std::error_code type_error;
    // is_directory follows links, so a link to a folder would count as a folder. The second test
    // keeps links in play: a matching one is unlinked and its target stays.
    if (it->is_directory(type_error) && !it->is_symlink(type_error)) continue;
    // Without flags, `*` also matches a leading point: "*.tmp" takes in ".a.tmp".
    if (::fnmatch(pattern.c_str(), entry.filename().c_str(), 0) != 0) continue;
    if (::unlink(entry.c_str()) != 0) QLOG_DEBUG("File {} not deleted: {}", entry.string(), errno_text(errno));
  }
  if (error) QLOG_DEBUG("Folder {} had error: {}", folder_sys_path->string(), error.message());
}

namespace {

// Removes the entry `name` of the open folder `parent_fd` and, for a folder, its whole content,
// going down by descriptors so that a link swapped in meanwhile is removed, never followed.
// Errors inside the tree are ignored; returns the errno of removing the entry itself (0 on success).
int remove_tree_at(int parent_fd, const char* name) {
  // Tried first for every entry; it removes files and links directly. For a folder Linux answers
  // EISDIR and POSIX names EPERM, and only these two lead on to the descent.
  if (::unlinkat(parent_fd, name, 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the DIR owns the descriptor and closedir closes it; on failure it still has to be
  // closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return error;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Each level keeps its folder open during the descent, so a tree uses one descriptor per level
    // of depth.
    remove_tree_at(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
  // Errors ignored further down still show here: a folder in which something is left fails with
  // ENOTEMPTY.
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

// Empties the folder but keeps the folder itself. The flag only decides about a folder that cannot
// be opened; an entry that cannot be removed is logged in either case and the rest goes on.
void delete_directory_content(const std::filesystem::path& sys_path, bool ignore_all_os_errors) {
  int fd = ::open(sys_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close(), which may change errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (ignore_all_os_errors) {
      QLOG_WARNING("Ignoring OSError, likely from listdir of {}. {}", sys_path.string(), errno_text(error));
      return;
    }
    throw std::filesystem::filesystem_error("cannot list folder", sys_path, std::error_code(error, std::generic_category()));
  }
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (int error = remove_tree_at(::dirfd(dir), entry->d_name)) {
      QLOG_INFO("On folder clean up failed to remove {} due to {}", (sys_path / entry->d_name).string(),
                errno_text(error));
    }
  }
  ::closedir(dir);
}

// Never raises for a failed removal; a file that is already gone is logged as a warning too.
void remove_file_if_possible(const std::filesystem::path& sys_path) {
  if (::unlink(sys_path.c_str()) != 0) {
    QLOG_WARNING("unable to remove file {}, exception: {}", sys_path.string(), errno_text(errno));
  }
}

}  // namespace quarn
