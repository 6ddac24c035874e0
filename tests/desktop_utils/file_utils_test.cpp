/*
 * Checks the file helpers: hashing and copying of streams, reads that would block, conflict names,
 * free space, mounts, path containment, temporary files and clean-up. Streams held in memory
 * script the failures and record what was called, while real files, pipes and devices cover the
 * system calls. Functions that wait or ask for free space take a callback, so their limits can be
 * tested without sleeping or filling a disk. Files are created below a TempDir, and the tests that
 * change the environment or the mount table undo this themselves.
 */
#include "desktop_utils/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "os/mount_info.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using ::quarn::testing::TempDir;

// SHA-1 of zero bytes, the result expected both for an empty text and for a copy from an empty
// source.
constexpr std::string_view EMPTY_SHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Binary mode and the explicit length keep zero bytes and line ends as they are, which the hash
// comparisons rely on.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

using test_support::read_file;

// Bytes that differ from block to block, so a block read twice or skipped changes the hash.
std::string patterned_bytes(std::size_t size) {
  std::string data(size, '\0');
  // The product alone repeats after 256 bytes, so equal blocks would follow each other. The second
  // term shifts the pattern by one in each 4096 bytes: byte 0 is 0, byte 4096 is 1.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return data;
}

// A stream over a text, with a switch for chunk progress and an optional failure after N reads.
class ScriptedStream final : public ReadableStream, public ChunkTransferProgressNotifying {
 public:
  // A negative count means that reads never fail. With 1 the first read succeeds and the second
  // one throws.
  explicit ScriptedStream(std::string data, int fail_after_reads = -1)
      : data_(std::move(data)), fail_after_reads_(fail_after_reads) {}

  // Hands out at most what is left, so at the end of the text it returns 0, the sign for end of
  // data. An empty optional would instead mean that nothing is available yet.
  std::optional<std::size_t> read(std::span<char> buffer) override {
    if (fail_after_reads_ >= 0 && reads_++ >= fail_after_reads_) throw std::runtime_error("disk went away");
    std::size_t n = std::min(buffer.size(), data_.size() - position_);
    std::copy_n(data_.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }
  std::optional<std::uint64_t> tell() override { return position_; }
  void seek(std::uint64_t position) override { position_ = static_cast<std::size_t>(position); }
  // Both switches append to one log, so a test can check their order as well as the fact that they
  // were called.
  void disable_chunk_file_transfer_progress_notification() override { log_ += "off;"; }
  void enable_chunk_file_transfer_progress_notification() override { log_ += "on;"; }

  // Public so that the tests can check where a helper left the stream.
  std::size_t position_ = 0;
  std::string log_;

 private:
  std::string data_;
  int fail_after_reads_;
  int reads_ = 0;
};

class StringSink final : public WritableStream {
 public:
  void write(std::span<const char> data) override { text.append(data.data(), data.size()); }
  std::string text;
};

TEST(FileUtilsHashing, DigestsOfDataFilesAndStreamsAgree) {
  EXPECT_EQ(data_sha1(""), EMPTY_SHA1);
  EXPECT_EQ(data_sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // Larger than two hashing blocks and not a multiple of one.
  TempDir dir;
  // Two full blocks and a partial one: a loop that drops the short last read or hashes the whole
  // buffer for it would give another digest.
  const std::string content = patterned_bytes(2 * SHA1_BUFFER_SIZE + 12345);
  write_file(dir / "big.bin", content);
  EXPECT_EQ(file_sha1(dir / "big.bin"), data_sha1(content));

  // From the current position to the end; the position and the progress switch come back.
  ScriptedStream stream(content);
  // Starting at 1000 tells hashing from the current position apart from hashing the whole stream,
  // and restoring 1000 apart from rewinding to 0.
  stream.seek(1000);
  EXPECT_EQ(pyfile_sha1(stream), data_sha1(std::string_view(content).substr(1000)));
  EXPECT_EQ(stream.position_, 1000u);
  EXPECT_EQ(stream.log_, "off;on;");
}

TEST(FileUtilsHashing, FailedReadRestoresPositionAndProgressSwitch) {
  // The failure comes on the second read, when the first has already moved the position away from
  // 7. Putting it back therefore has to work on the error path too.
  ScriptedStream stream(patterned_bytes(3 * SHA1_BUFFER_SIZE), /*fail_after_reads=*/1);
  stream.seek(7);
  EXPECT_THROW(pyfile_sha1(stream), std::runtime_error);
  EXPECT_EQ(stream.position_, 7u);
  EXPECT_EQ(stream.log_, "off;on;");
}

TEST(FileUtilsHashing, GzipMagicBytes) {
  TempDir dir;
  // The length is given because the last byte is zero, and a std::string built from the bare
  // literal would end before it.
  write_file(dir / "a.gz", std::string("\x1f\x8b\x08\x00", 4));
  write_file(dir / "b.txt", "hello");
  // Holds just the first of the two magic bytes. A file too short for the check must count as not
  // gzip instead of raising an error.
  write_file(dir / "c", "\x1f");
  EXPECT_TRUE(file_is_in_gzip_format(dir / "a.gz"));
  EXPECT_FALSE(file_is_in_gzip_format(dir / "b.txt"));
  EXPECT_FALSE(file_is_in_gzip_format(dir / "c"));
}

TEST(FileUtilsCopy, EmptySourceReportsZeroTwiceAndHashOfNoData) {
  ScriptedStream source("");
  StringSink sink;
  std::vector<std::uint64_t> progress;
  // One report comes before the first read and one at the end, so an empty source gives two zeros
  // with no block in between.
  EXPECT_EQ(copy_content_stream(source, sink, [&](std::uint64_t n) { progress.push_back(n); }), EMPTY_SHA1);
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(sink.text.empty());
}

TEST(FileUtilsCopy, CopiesEveryBlockAndReportsRunningTotals) {
  const std::string content = patterned_bytes(2 * COPY_BUFFER_SIZE + 100);
  ScriptedStream source(content);
  StringSink sink;
  std::vector<std::uint64_t> progress;
  EXPECT_EQ(copy_content_stream(source, sink, [&](std::uint64_t n) { progress.push_back(n); }), data_sha1(content));
  EXPECT_EQ(sink.text, content);
  // Three reads give three running totals between the opening 0 and the closing report. The size
  // appears twice, once for the last block and once for the finished copy.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, COPY_BUFFER_SIZE, 2 * COPY_BUFFER_SIZE, content.size(),
                                                  content.size()}));

  // To a path: an existing longer file is truncated, not overwritten in part.
  TempDir dir;
  // Twice as long as the new content, so a missing truncation would leave a tail of x behind.
  write_file(dir / "dest", std::string(content.size() * 2, 'x'));
  ScriptedStream again(content);
  EXPECT_EQ(copy_content_stream_to_sys_path(again, dir / "dest"), data_sha1(content));
  EXPECT_EQ(read_file(dir / "dest"), content);
}

TEST(FileUtilsCopy, ALargeFileIsCopiedWholeWithTheDigestOfTheBytesWritten) {
  TempDir dir;
  // Lies above PIPELINED_COPY_MINIMUM_SIZE, with 777 bytes added so that the length is not made of
  // whole blocks alone.
  const std::string content = patterned_bytes(PIPELINED_COPY_MINIMUM_SIZE + 2 * PIPELINED_COPY_BLOCK_SIZE + 777);
  write_file(dir / "source", content);
  // The second round starts inside the file. Copy, digest and progress totals must then cover just
  // the bytes from that position on.
  for (const std::size_t offset : {std::size_t{0}, std::size_t{12345}}) {
    SCOPED_TRACE(offset);
    const std::string_view copied = std::string_view(content).substr(offset);
    FileStream source(dir / "source", O_RDONLY);
    source.seek(offset);
    FileStream destination(dir / "copy", O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<std::uint64_t> progress;
    bool on_the_calling_thread = true;
    // The callback changes local variables without a lock, which is sound only if it runs on the
    // thread that called the copy. The test therefore compares thread ids at each report.
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(copy_content_stream(source, destination,
                                  [&](std::uint64_t n) {
                                    progress.push_back(n);
                                    on_the_calling_thread = on_the_calling_thread && std::this_thread::get_id() == caller;
                                  }),
              data_sha1(copied));
    destination.close();
    EXPECT_EQ(read_file(dir / "copy"), copied);

    // 0 first, then after every block read, then once more when everything is written.
    std::vector<std::uint64_t> expected{0};
    // The strict comparison leaves the full size to the two lines after the loop. With blocks of 4
    // and 10 bytes the list would be 0, 4, 8, 10, 10, and with 8 bytes 0, 4, 8, 8.
    for (std::uint64_t total = PIPELINED_COPY_BLOCK_SIZE; total < copied.size(); total += PIPELINED_COPY_BLOCK_SIZE) {
      expected.push_back(total);
    }
    expected.push_back(copied.size());
    expected.push_back(copied.size());
    EXPECT_EQ(progress, expected);
    EXPECT_TRUE(on_the_calling_thread);
  }
}

TEST(FileUtilsCopy, AFailureEndsTheCopyAndIsRaised) {
  // On Linux, writes to this device fail with ENOSPC, which imitates a full disk. Without write
  // access to it the cases below cannot run.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to fill";
  TempDir dir;
  const std::size_t large = PIPELINED_COPY_MINIMUM_SIZE + PIPELINED_COPY_BLOCK_SIZE;
  write_file(dir / "large", patterned_bytes(large));
  write_file(dir / "small", patterned_bytes(3 * COPY_BUFFER_SIZE));
  struct Case {
    std::string what;
    std::string source;
    int source_flags;
    std::string destination;
    // Counted from zero, so 2 lets the opening report and one more pass and throws on the third
    // call.
    int fail_at_progress_call;  // -1: never
    std::optional<int> error_number;  // of the std::system_error expected, none: the callback's error
  };
  // Small and large files are both tried, as the size may select another way of copying. The
  // unreadable source is an existing file opened for writing only, so reading from its descriptor
  // gives EBADF.
  for (const Case& c : {
           Case{"a full disk, small file", "small", O_RDONLY, "/dev/full", -1, ENOSPC},
           Case{"a full disk, large file", "large", O_RDONLY, "/dev/full", -1, ENOSPC},
           Case{"an unreadable source, large file", "large", O_WRONLY, (dir / "copy").string(), -1, EBADF},
           Case{"a failing progress callback, small file", "small", O_RDONLY, (dir / "copy").string(), 2, std::nullopt},
           Case{"a failing progress callback, large file", "large", O_RDONLY, (dir / "copy").string(), 2, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    FileStream source(dir / c.source, c.source_flags);
    FileStream destination(c.destination, O_WRONLY | O_CREAT | O_TRUNC);
    int calls = 0;
    auto progress = [&](std::uint64_t) {
      if (calls++ == c.fail_at_progress_call) throw std::runtime_error("cancelled");
    };
    // std::system_error derives from std::runtime_error, so its handler has to come first.
    // Otherwise the system errors would land in the branch meant for the callback's own exception.
    try {
      copy_content_stream(source, destination, progress);
      ADD_FAILURE() << "the copy did not fail";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::optional<int>(e.code().value()), c.error_number) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.error_number) << e.what();
      EXPECT_STREQ(e.what(), "cancelled");
      EXPECT_EQ(calls, 3) << "no further progress after the failure";
    }
  }
}

// A non-blocking pipe: reads fail with EAGAIN until something is written.
class NonBlockingPipe {
 public:
  // pipe2 puts the read end in fds[0] and the write end in fds[1]. Each is handed to an owner at
  // once, so both are closed with the object.
  NonBlockingPipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    reader_.emplace(os::UniqueFd(fds[0]));
    writer_ = os::UniqueFd(fds[1]);
  }
  FileStream& reader() { return *reader_; }
  // Returns void because ASSERT_EQ leaves the function with a plain return when it fails.
  void write(std::string_view data) { ASSERT_EQ(::write(writer_.get(), data.data(), data.size()), ssize_t(data.size())); }

 private:
  // Optional because the stream needs a descriptor, which exists only after pipe2 has succeeded in
  // the constructor body.
  std::optional<FileStream> reader_;
  os::UniqueFd writer_;
};

TEST(SafeBlockingFileReadProxy, GivesUpAfterTenBlockedAttempts) {
  NonBlockingPipe pipe;
  int waits = 0;
  // The injected wait function replaces real sleeping: it checks the requested delay and counts
  // the calls.
  SafeBlockingFileReadProxy proxy(pipe.reader(), [&](std::chrono::duration<double> delay) {
    EXPECT_EQ(delay, SafeBlockingFileReadProxy::DELAY_AFTER_TIMEOUT);
    ++waits;
  });
  char buffer[16];
  EXPECT_THROW(proxy.read(std::span<char>(buffer)), BlockingIOError);
  EXPECT_EQ(waits, SafeBlockingFileReadProxy::MAX_RETRIES - 1);  // a wait between attempts, none after the last
}

TEST(SafeBlockingFileReadProxy, SucceedsWhenDataArrivesAfterThreeBlockedAttempts) {
  NonBlockingPipe pipe;
  int waits = 0;
  SafeBlockingFileReadProxy proxy(pipe.reader(), [&](std::chrono::duration<double>) {
    // The data is written during the third wait, so the fourth attempt finds it. The seven bytes
    // are returned although 64 were asked for; the proxy does not wait for more.
    if (++waits == 3) pipe.write("payload");
  });
  EXPECT_EQ(proxy.read(64), "payload");
  EXPECT_EQ(waits, 3);
}

TEST(SafeBlockingFileReadProxy, NoResultCountsAsBlockingAndLineReadsAreRefused) {
  // An empty optional means "nothing yet", unlike 0 for the end of the data. The proxy must retry
  // it like EAGAIN and finally raise the same kind of error.
  struct NothingYet final : ReadableStream {
    std::optional<std::size_t> read(std::span<char>) override { return std::nullopt; }
  } stream;
  SafeBlockingFileReadProxy proxy(stream, [](std::chrono::duration<double>) {});
  try {
    proxy.read(1);
    FAIL() << "expected a blocking error";
  } catch (const BlockingIOError& e) {
    EXPECT_NE(std::string(e.what()).find("read could not complete without blocking"), std::string::npos);
  }
  try {
    proxy.readline();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Retry-safe readLine not yet implemented");
  }
  try {
    proxy.readall();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Retry-safe readall not yet implemented");
  }
}

TEST(ConflictNames, BuildAndParseTable) {
  struct Case {
    ConflictNameParts parts;
    std::string built;
  };
  // An empty index leaves the number out, whereas "0" is kept as a number. The extension brings
  // its own point, and without one the name ends at the parenthesis, even if it contains a point
  // earlier, as in "Photos.2019".
  const std::vector<Case> built = {
      {{.item_name = "report", .suffix = "conflict", .extension = ".txt", .index = "2"}, "report (conflict 2).txt"},
      {{.item_name = "report", .suffix = "conflict", .extension = ".txt"}, "report (conflict).txt"},
      {{.item_name = "f", .suffix = "conflict", .extension = "", .index = ""}, "f (conflict)"},
      {{.item_name = "f", .suffix = "conflict", .extension = "", .index = "0"}, "f (conflict 0)"},
      {{.item_name = "Photos.2019", .suffix = "Ann", .extension = ""}, "Photos.2019 (Ann)"},
  };
  for (const Case& c : built) EXPECT_EQ(build_conflict_name(c.parts), c.built);

  struct Parse {
    std::string text;
    std::optional<ParsedConflictName> parsed;
  };
  // The last parenthesis decides, so "a (b) (Ann 4).pdf" keeps "(b)" in the name. Digits are a
  // count only when a blank and other text precede them: "a b 3" gives "a b" and 3, but a lone "3"
  // is the suffix itself. A blank before the parenthesis and some text within it are required.
  const std::vector<Parse> parsed = {
      {"report (conflict 2).txt", ParsedConflictName{"report", "conflict", "2", ".txt"}},
      {"report (backup).txt", ParsedConflictName{"report", "backup", std::nullopt, ".txt"}},
      {"x (a b 3).doc", ParsedConflictName{"x", "a b", "3", ".doc"}},
      {"x (a).tar.gz", std::nullopt},  // only one extension may follow the parenthesis
      {"Plan (draft).doc", ParsedConflictName{"Plan", "draft", std::nullopt, ".doc"}},
      {"Photos.2019", std::nullopt},
      {"Photos.2019 (Ann)", ParsedConflictName{"Photos.2019", "Ann", std::nullopt, std::nullopt}},
      {"/home/u/Quarn/a (b) (Ann 4).pdf", ParsedConflictName{"/home/u/Quarn/a (b)", "Ann", "4", ".pdf"}},
      {"x (3).doc", ParsedConflictName{"x", "3", std::nullopt, ".doc"}},
      {"café (Zoë 2).txt", ParsedConflictName{"café", "Zoë", "2", ".txt"}},
      {"report ().txt", std::nullopt},
      {"report(conflict).txt", std::nullopt},
  };
  for (const Parse& p : parsed) EXPECT_EQ(parse_conflict_name(p.text), p.parsed) << p.text;

  // The pattern text itself is an ordinary regular expression that agrees with the parser.
  const std::regex pattern{std::string(CONFLICT_COPY_NAME_REGEX)};
  for (const Parse& p : parsed) EXPECT_EQ(std::regex_match(p.text, pattern), p.parsed.has_value()) << p.text;

  // A conflict copy of a suffix is recognised by the suffix itself, not by a text that contains it.
  struct Copy {
    std::string text;
    std::string suffix;
    std::optional<ParsedConflictName> parsed;
  };
  // With a known suffix the count is no longer ambiguous: "Ann 2" is the whole suffix in one row
  // and suffix "Ann" with count 2 in another. An empty suffix matches nothing.
  const std::vector<Copy> copies = {
      {"report (Ann 3).doc", "Ann", ParsedConflictName{"report", "Ann", "3", ".doc"}},
      {"report (Ann).doc", "Ann", ParsedConflictName{"report", "Ann", std::nullopt, ".doc"}},
      {"report (Annie 3).doc", "Ann", std::nullopt},
      {"Plan (Anniversary).doc", "Ann", std::nullopt},
      {"report (Joanne 2).doc", "Ann", std::nullopt},
      {"report (Bob Ann).doc", "Ann", std::nullopt},
      {"report (Ann 3).doc", "Annie", std::nullopt},
      {"Plan (draft).doc", "Ann", std::nullopt},
      {"report.doc", "Ann", std::nullopt},
      {"report (Ann).doc", "", std::nullopt},
      // A suffix that ends in a blank and digits.
      {"report (Ann 2).doc", "Ann 2", ParsedConflictName{"report", "Ann 2", std::nullopt, ".doc"}},
      {"report (Ann 2 3).doc", "Ann 2", ParsedConflictName{"report", "Ann 2", "3", ".doc"}},
      {"report (Ann 2).doc", "Ann", ParsedConflictName{"report", "Ann", "2", ".doc"}},
  };
  for (const Copy& c : copies) {
    EXPECT_EQ(parse_conflict_copy_name(c.text, c.suffix), c.parsed) << c.text << " / " << c.suffix;
    EXPECT_EQ(is_conflict_copy_name(c.text, c.suffix), c.parsed.has_value()) << c.text << " / " << c.suffix;
  }

  // Round trip: a built name parses back into its parts.
  for (const Case& c : built) {
    auto back = parse_conflict_name(c.built);
    ASSERT_TRUE(back) << c.built;
    EXPECT_EQ(back->suffix, c.parts.suffix);
    // A missing count and an empty index mean the same, so the absent value is mapped to an empty
    // string before comparing.
    EXPECT_EQ(back->count.value_or(""), c.parts.index);
  }
}

TEST(ConflictNames, VeryLongPathIsParsedWithoutExhaustingTheStack) {
  // A matcher that recurses for each character would need some 200,000 nested calls here. The
  // parser must get by with a stack depth that does not grow with the path.
  const std::string path = "/" + std::string(200000, 'd') + "/report (Ann 2).txt";
  auto parsed = parse_conflict_name(path);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->count, "2");
}

TEST(Names, TemporaryNameAndExtension) {
  const std::string name = get_temporary_name("a.txt");
  // The whole name must match: the original name, a fixed marker and 30 hexadecimal digits. The
  // digits differ from call to call, as the next check shows.
  EXPECT_TRUE(std::regex_match(name, std::regex("a\\.txt-quarnsync-tmp-[0-9a-f]{30}"))) << name;
  EXPECT_NE(get_temporary_name("a.txt"), name);

  // The result is in small letters, also beyond ASCII. A point that starts the file name or
  // belongs to a folder does not begin an extension, and a trailing point leaves it empty.
  const std::vector<std::pair<std::string, std::string>> extensions = {
      {"/x/report.TXT", "txt"}, {"archive.tar.gz", "gz"}, {".bashrc", ""},   {"/a.b/noext", ""},
      {"trailing.", ""},        {"RÉSUMÉ.PDF", "pdf"},    {"x.ÉTÉ", "été"}, {"", ""}};
  for (const auto& [path, ext] : extensions) EXPECT_EQ(get_file_extension(path), ext) << path;

  // The same extension with its point and its case.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"/x/report.TXT", ".TXT"}, {"archive.tar.gz", ".gz"}, {".bashrc", ""}, {"..gslides", ""},
      {"/a.b/noext", ""},        {"trailing.", "."},        {"", ""}};
  for (const auto& [path, ext] : kept) EXPECT_EQ(path_extension(path), ext) << path;
}

TEST(FreeSpace, BoundaryKeepsHalfAGibibyteFree) {
  const std::uint64_t size = 1000;
  // Builds a fake query that reports a fixed number of free bytes for whatever path it is given,
  // so the limit can be hit to the byte.
  auto answer = [](std::uint64_t free) { return [free](const std::filesystem::path&) { return free; }; };
  EXPECT_FALSE(has_free_space("/x", size, answer(size)));
  // One byte below the file's size plus the reserve is refused, and the exact sum is accepted: the
  // limit itself belongs to the permitted range.
  EXPECT_FALSE(has_free_space("/x", size, answer(size + MIN_ACCEPTABLE_FREE_DISK_SPACE - 1)));
  EXPECT_TRUE(has_free_space("/x", size, answer(size + MIN_ACCEPTABLE_FREE_DISK_SPACE)));
  // A size near the top of the range does not wrap around.
  EXPECT_FALSE(has_free_space("/x", UINT64_MAX - 10, answer(UINT64_MAX)));

  TempDir dir;
  EXPECT_GT(free_space(dir.path()), 0u);
  EXPECT_THROW(free_space(dir / "missing"), std::system_error);
}

// What findmnt (util-linux) says about the mount that holds a path: "target fstype".
std::optional<std::pair<std::string, std::string>> findmnt(const std::filesystem::path& path) {
  // Without the tool there is nothing to compare with. The empty result makes the caller leave out
  // that comparison instead of failing.
  if (::access("/usr/bin/findmnt", X_OK) != 0 && ::access("/bin/findmnt", X_OK) != 0) return std::nullopt;
  // -T accepts a path inside a mount, not just the mount point, and -n drops the heading, so the
  // first line already holds the answer.
  const std::string command = "findmnt -n -o TARGET,FSTYPE -T '" + path.string() + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  char line[4096] = {};
  bool got = std::fgets(line, sizeof(line), out) != nullptr;
  ::pclose(out);
  if (!got) return std::nullopt;
  std::istringstream fields(line);
  std::string target;
  std::string type;
  fields >> target >> type;
  return std::make_pair(target, type);
}

TEST(Volumes, MountPointAndFileSystemTypeOfProcAndATemporaryFolder) {
  EXPECT_EQ(find_mount_point("/proc"), std::filesystem::path("/proc"));
  EXPECT_EQ(find_mount_point("/proc/self/status"), std::filesystem::path("/proc"));
  EXPECT_EQ(find_file_system_type(std::filesystem::path("/proc")), "proc");

  TempDir dir;
  std::optional<std::filesystem::path> mount = find_mount_point(dir.path());
  ASSERT_TRUE(mount);
  // A path below that does not exist yet belongs to the same mount.
  EXPECT_EQ(find_mount_point(dir / "not" / "yet" / "there.txt"), mount);
  std::optional<std::string> type = find_file_system_type(*mount);
  ASSERT_TRUE(type);
  // Where findmnt is installed it gives a second opinion that does not depend on the code under
  // test.
  if (auto oracle = findmnt(dir.path())) {
    EXPECT_EQ(mount->string(), oracle->first);
    EXPECT_EQ(*type, oracle->second);
  }
  struct stat folder {};
  struct stat mount_root {};
  ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(mount->c_str(), &mount_root), 0);
  EXPECT_EQ(folder.st_dev, mount_root.st_dev);

  // The type is looked up for mount points only. No path, or a path that is not a mount point,
  // gives an empty result and no error.
  EXPECT_FALSE(find_file_system_type(std::nullopt));
  EXPECT_FALSE(find_file_system_type(dir.path() / "not-a-mount-point"));
  // A relative path is taken from the current folder, which exists.
  EXPECT_TRUE(find_mount_point("relative-path-that-does-not-exist/x"));
}

TEST(Volumes, SameVolume) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a" / "b");
  // A path that does not exist yet counts with the folder it would be created in, so a planned
  // target can be checked beforehand.
  EXPECT_TRUE(is_same_volume({dir / "a", dir / "a" / "b", dir / "missing" / "file"}));
  EXPECT_FALSE(is_same_volume({dir.path(), "/proc"}));
}

TEST(Volumes, AMountTableWithoutTheRootAsInAChrootStillHoldsEveryPath) {
  // Read before the fake table is installed below, so that it still describes the real mounts for
  // the comparison at the end.
  const std::vector<os::MountEntry> real_table = os::read_mount_table();
  TempDir dir;
  // What a chroot with /proc mounted inside lists: its root folder is no mount of its own.
  const std::filesystem::path table = dir.write("mountinfo", "23 22 0:5 / /proc rw,nosuid - proc proc rw\n");
  os::set_mount_table_file(table);
  // Resets the table in a destructor because a failed ASSERT returns early. Otherwise later tests
  // would go on reading the fake table.
  struct Restore {
    ~Restore() { os::set_mount_table_file(std::nullopt); }
  } restore;
  std::filesystem::create_directories(dir / "a" / "b");

  // No listed entry holds this path, so the root folder is assumed to be its mount point.
  EXPECT_EQ(find_mount_point(dir / "a"), std::filesystem::path("/"));
  EXPECT_EQ(find_mount_point(dir / "a" / "not" / "there"), std::filesystem::path("/"));
  EXPECT_EQ(find_mount_point("/proc/self/status"), std::filesystem::path("/proc"));
  EXPECT_TRUE(is_same_volume({dir / "a", dir / "a" / "b", dir / "missing" / "file"}));
  EXPECT_FALSE(is_same_volume({dir.path(), "/proc"}));
  // Paths under the same (stand-in) mount point on different devices are not one volume.
  struct stat here {};
  ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
  for (const char* other : {"/dev/shm", "/run", "/sys", "/dev"}) {
    struct stat there {};
    // Only a path that exists on another device can prove the point, so the others are passed
    // over. One suitable path is enough, hence the break at the end.
    if (::stat(other, &there) != 0 || there.st_dev == here.st_dev) continue;
    if (find_mount_point(other) != std::filesystem::path("/")) continue;
    EXPECT_FALSE(is_same_volume({dir.path(), other})) << other;
    break;
  }

  EXPECT_EQ(find_file_system_type(std::filesystem::path("/proc")), "proc");
  // The stand-in root's type comes from the file system itself; where the real table lists "/",
  // it says the same.
  struct statfs fs {};
  ASSERT_EQ(::statfs("/", &fs), 0);
  const std::string known = os::file_system_type_name(static_cast<long>(fs.f_type));
  const std::optional<std::string> root_type = find_file_system_type(std::filesystem::path("/"));
  // A file system number without a known name has to give no type at all, not a made-up one.
  if (known.empty()) {
    EXPECT_FALSE(root_type);
  } else {
    ASSERT_TRUE(root_type);
    // Searches the table saved at the start. If the real system lists "/", its type is what
    // counts; otherwise the name derived from statfs does.
    const std::optional<os::MountEntry> real_root = os::find_mount_by_mount_point(real_table, "/");
    EXPECT_EQ(*root_type, real_root ? real_root->fs_type : known);
  }
}

TEST(Paths, ChildUnderParent) {
  TempDir dir;
  std::filesystem::create_directories(dir / "parent" / "child");
  std::filesystem::create_directories(dir / "parent2");
  // The link lies beside the parent folder but leads into it, so comparing the path texts alone
  // would give the wrong answer.
  std::filesystem::create_directory_symlink(dir / "parent" / "child", dir / "link-to-child");
  struct Case {
    std::optional<std::filesystem::path> child;
    std::optional<std::filesystem::path> parent;
    bool expected;
  };
  // The relation is strict: a folder is not its own child, even with a slash at the end. Paths are
  // resolved first and then compared by whole components, so "parent2" is not below "parent", also
  // when reached through "..". A missing path on either side gives false.
  const std::vector<Case> cases = {
      {dir / "parent" / "child", dir / "parent", true},
      {dir / "parent" / "child" / "missing.txt", dir / "parent", true},
      {dir / "parent", dir / "parent", false},
      {dir / "parent" / "", dir / "parent", false},
      {dir / "parent2", dir / "parent", false},  // shares the text prefix only
      {dir / "parent" / ".." / "parent2", dir / "parent", false},
      {dir / "link-to-child", dir / "parent", true},  // links are followed
      {dir / "parent", dir / "parent" / "child", false},
      {std::nullopt, dir / "parent", false},
      {dir / "parent", std::nullopt, false},
      {dir.path(), "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_child_under_parent(c.child, c.parent), c.expected)
        << (c.child ? c.child->string() : "None") << " under " << (c.parent ? c.parent->string() : "None");
  }
}

TEST(TemporaryFiles, FoldersAndNamedFiles) {
  TempDir base;
  // create_temp_dir is expected to follow TMPDIR. The variable is removed right after the call so
  // that later code does not pick it up.
  setenv("TMPDIR", base.path().c_str(), 1);
  const std::filesystem::path temp_dir = create_temp_dir();
  unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir.parent_path(), base.path());
  struct stat st {};
  ASSERT_EQ(::stat(temp_dir.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be 0700, which gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(temp_dir));

  // Declared outside the block because the path is still needed after the object is destroyed and
  // has removed its file.
  std::filesystem::path kept;
  {
    NamedTemporaryFile file(O_RDWR, {.prefix = "upload-", .suffix = ".part", .dir = base.path()});
    kept = file.path();
    EXPECT_EQ(kept.parent_path(), base.path());
    EXPECT_TRUE(kept.filename().string().starts_with("upload-"));
    EXPECT_TRUE(kept.filename().string().ends_with(".part"));
    const std::string text = "temporary";
    file.file().write(text);
    // Reads the file through its path while it is still open, so the written text must have
    // reached it without a close.
    EXPECT_EQ(read_file(kept), text);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(CleanUp, DeleteDirectoryContentRemovesLinksWithoutFollowingThem) {
  TempDir dir;
  const std::filesystem::path folder = dir / "cache";
  const std::filesystem::path outside = dir / "precious";
  std::filesystem::create_directories(folder / "sub" / "deeper");
  std::filesystem::create_directories(outside);
  write_file(folder / "a.txt", "a");
  write_file(folder / "sub" / "deeper" / "b.txt", "b");
  write_file(outside / "keep.txt", "user data");
  // One link sits directly in the folder and one deeper, since both levels have to remove the link
  // itself. Following either would delete keep.txt.
  std::filesystem::create_directory_symlink(outside, folder / "link-to-precious");
  std::filesystem::create_directory_symlink(outside, folder / "sub" / "nested-link");

  delete_directory_content(folder);
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_EQ(read_file(outside / "keep.txt"), "user data");

  // A missing folder is an error by default; the flag turns the same call into one that does
  // nothing.
  EXPECT_THROW(delete_directory_content(dir / "missing"), std::filesystem::filesystem_error);
  EXPECT_NO_THROW(delete_directory_content(dir / "missing", /*ignore_all_os_errors=*/true));
}

TEST(CleanUp, RemoveMatchingFilesAndRemoveFileIfPossible) {
  TempDir dir;
  for (const char* name : {"sync-1.log", "sync-2.log", "sync.txt", "other.log"}) write_file(dir / name, "x");
  std::filesystem::create_directories(dir / "sync-3.log");  // a folder is never removed
  // The question mark stands for exactly one character, so sync-1.log and sync-2.log match and
  // sync.txt does not. The folder sync-3.log matches by name and must still stay.
  remove_matching_files(dir.path(), "sync-?.log");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  // directory_iterator has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.log", "sync-3.log", "sync.txt"}));

  // No folder at all and a folder that does not exist are both treated as having nothing to
  // remove.
  EXPECT_NO_THROW(remove_matching_files(std::nullopt, "*"));
  EXPECT_NO_THROW(remove_matching_files(dir / "missing", "*"));

  remove_file_if_possible(dir / "other.log");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));
  // The file is already gone, and a second removal must pass quietly.
  EXPECT_NO_THROW(remove_file_if_possible(dir / "other.log"));
}

}  // namespace
}  // namespace quarn
