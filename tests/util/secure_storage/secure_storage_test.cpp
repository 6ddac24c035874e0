/*
 * Exercises token storage on top of a credential store. A write is read back and, if the result
 * differs, deleted and written once more; failures of the store become one set error for writes,
 * and nullopt or false for reads and deletes. An in-memory store records its calls and throws what
 * a test scripts, so the exact sequence that reaches it can be compared. Other tests capture the
 * log, or damage real encrypted files in temporary folders to see when a file is emptied and when
 * it is kept. The last ones cover how the kind of storage is chosen and replaced.
 */
#include "util/secure_storage/secure_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop_utils/errors.h"
#include "log/log.h"
#include "os/encrypted_credential_file.h"
#include "os/os_error.h"
#include "support/configuration_fixture.h"
#include "support/log_capture.h"
#include "support/machine_registry.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using test_support::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kService = "Quarn Sync";
// Log records may show no more than the last four characters of this, so it must stay longer than
// that.
constexpr std::string_view kToken = "rt.Xq93kZ-secret-refresh-token-7f3a";

// A credential store in memory whose faults a test scripts.
class FakeCredentialStore final : public os::CredentialStore {
 public:
  // The warning about a failed write contains this name, and the log tests compare that warning in
  // full.
  std::string name() const override { return "FakeCredentialStore"; }

  void set_password(std::string_view service, std::string_view account, std::string_view password) override {
    std::lock_guard lock(mutex_);
    // Recorded before a scripted failure can throw, so failed attempts show up in calls() too.
    calls_.push_back("set");
    // The callback runs with the mutex held. It must not call back into this store, because
    // std::mutex cannot be locked twice by one thread.
    if (set_failure) set_failure();
    auto key = std::make_pair(std::string(service), std::string(account));
    // A store that keeps an older entry instead of overwriting it.
    if (entries_.contains(key) && stale_writes > 0) {
      // The write returns normally though the old value stays, so only a read back can reveal it.
      // The counter goes down only when an entry exists; a write after a successful delete is
      // stored whatever the counter says.
      --stale_writes;
      return;
    }
    entries_[key] = std::string(password);
  }

  std::optional<std::string> get_password(std::string_view service, std::string_view account) override {
    std::unique_lock lock(mutex_);
    calls_.push_back("get");
    if (get_failure) get_failure();
    auto found = entries_.find({std::string(service), std::string(account)});
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  void delete_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("delete");
    if (delete_failure) delete_failure();
    // Erasing nothing is an error here, and delete_token has to turn it into false.
    if (entries_.erase({std::string(service), std::string(account)}) == 0) {
      throw os::PasswordDeleteError("Password not found");
    }
  }

  // Returns a copy, so the caller can compare the list after the lock is released.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Plants an entry without recording a call. It goes under kService, so a storage must use that
  // service name to find it.
  void put(std::string_view account, std::string_view password) {
    std::lock_guard lock(mutex_);
    entries_[{std::string(kService), std::string(account)}] = std::string(password);
  }

  // How many writes to existing entries are still to be ignored.
  std::atomic<int> stale_writes{0};
  // An empty function means no failure. One that is set runs on each such call until the test
  // replaces or clears it.
  std::function<void()> set_failure;
  std::function<void()> get_failure;
  std::function<void()> delete_failure;

 private:
  mutable std::mutex mutex_;
  // The key is service and account together, so one account name under two services gives two
  // entries.
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<std::string> calls_;
};

class SecureStorageTest : public ::testing::Test {
 protected:
  // Must stay above storage_, whose initializer copies this pointer: members are initialized in
  // the order they are declared. Both share the fake, so a test can change its faults while the
  // storage uses it.
  std::shared_ptr<FakeCredentialStore> backend_ = std::make_shared<FakeCredentialStore>();
  SecureStorage storage_{backend_, std::string(kService)};
};

TEST_F(SecureStorageTest, StoresRetrievesAndDeletesATokenWithOneWriteAndOneReadBack) {
  storage_.store_token("ann", kToken);
  // The read back matched, so no delete or second write followed.
  EXPECT_THAT(backend_->calls(), ElementsAre("set", "get"));
  EXPECT_EQ(storage_.retrieve_token("ann"), std::string(kToken));
  EXPECT_EQ(storage_.retrieve_token("bob"), std::nullopt);

  EXPECT_TRUE(storage_.delete_token("ann"));
  EXPECT_EQ(storage_.retrieve_token("ann"), std::nullopt);
  EXPECT_FALSE(storage_.delete_token("ann")) << "nothing left to delete";
}

TEST_F(SecureStorageTest, AReadBackThatDiffersIsDeletedAndWrittenAgain) {
  // The fake ignores a write only when there is an older entry to keep, so one has to be planted
  // first.
  backend_->put("ann", "older-token-0001");
  backend_->stale_writes = 1;
  storage_.store_token("ann", kToken);
  // The first set is ignored and the get returns the old token. The delete then clears the entry,
  // so the second set is stored and the second get matches.
  EXPECT_THAT(backend_->calls(), ElementsAre("set", "get", "delete", "set", "get"));
  EXPECT_EQ(storage_.retrieve_token("ann"), std::string(kToken));
}

TEST_F(SecureStorageTest, AReadBackThatDiffersTwiceIsAFailureNotASuccess) {
  // The store never takes the new token: after the delete it still shows the old one.
  backend_->put("ann", "older-token-0001");
  // A refused delete leaves the old entry in place, so the second write finds it and is ignored as
  // well. The refusal itself must not stop that second write.
  backend_->delete_failure = [] { throw os::PasswordDeleteError("refused"); };
  backend_->stale_writes = 2;
  try {
    storage_.store_token("ann", kToken);
    FAIL() << "a token that was not stored was reported as stored";
  } catch (const os::PasswordSetError& error) {
    EXPECT_STREQ(error.what(), "Can't store password in keychain");
  }
  // The sequence ends with the second mismatch; there is no third attempt.
  EXPECT_THAT(backend_->calls(), ElementsAre("set", "get", "delete", "set", "get"));
  EXPECT_EQ(storage_.retrieve_token("ann"), "older-token-0001");
}

TEST_F(SecureStorageTest, EveryFailureOfTheStoreBecomesTheSetError) {
  // Whatever type the store throws, the caller must see PasswordSetError with the same text, so
  // that catching one type is enough.
  const std::vector<std::pair<std::string, std::function<void()>>> failures = {
      {"OS error", [] { os::raise_os_error(EIO, "Cannot write file", "/x/credentials.enc"); }},
      {"parse error", [] { throw os::CredentialParseError("The credential file is truncated"); }},
      {"store refused", [] { throw os::PasswordSetError("The Secret Service did not store the password"); }},
      {"store unreachable", [] { throw os::CredentialStoreAccessError("The Secret Service did not answer"); }},
      {"Windows error", [] { throw os::WindowsError(5, "CryptProtectData", "Access is denied."); }},
  };
  for (const auto& [name, failure] : failures) {
    SCOPED_TRACE(name);
    backend_->set_failure = failure;
    try {
      storage_.store_token("ann", kToken);
      FAIL() << "no set error";
    } catch (const os::PasswordSetError& error) {
      EXPECT_STREQ(error.what(), "Can't store password in keychain");
    }
  }
  // A failure while reading back is one too.
  backend_->set_failure = nullptr;
  // Writing works again at this point, so the error can come only from the read back.
  backend_->get_failure = [] { throw os::CredentialDecodeError("The stored password is not text"); };
  EXPECT_THROW(storage_.store_token("ann", kToken), os::PasswordSetError);
}

TEST_F(SecureStorageTest, ReadingAndDeletingNeverRaiseForABrokenStore) {
  const std::vector<std::pair<std::string, std::function<void()>>> failures = {
      {"OS error", [] { os::raise_os_error(EACCES, "Cannot open file", "/x/credentials.enc"); }},
      {"parse error", [] { throw os::CredentialParseError("Not a credential file"); }},
      {"decode error", [] { throw os::CredentialDecodeError("The stored password is not text"); }},
      {"store unreachable", [] { throw os::CredentialStoreAccessError("The Secret Service did not answer"); }},
  };
  // With a token present, the nullopt and false below are results of the failures and not of a
  // missing entry.
  backend_->put("ann", kToken);
  for (const auto& [name, failure] : failures) {
    SCOPED_TRACE(name);
    backend_->get_failure = failure;
    backend_->delete_failure = failure;
    EXPECT_EQ(storage_.retrieve_token("ann"), std::nullopt);
    EXPECT_FALSE(storage_.delete_token("ann"));
  }
  // Errors that are not failures of the store reach the caller.
  backend_->get_failure = [] { throw std::logic_error("a bug"); };
  EXPECT_THROW(storage_.retrieve_token("ann"), std::logic_error);
}

// A store that stops answering hands each operation, and every later one, to the other storage;
// the store is not asked again. Without another storage (none set, or none can be made) the
// operation fails as any failure of the store does.
TEST_F(SecureStorageTest, AStoreThatDoesNotAnswerHandsItsOperationsToTheOtherStorage) {
  // The error is thrown at once, so the test does not wait for a real timeout.
  const auto no_answer = [] { throw os::CredentialStoreNoAnswerError("The Secret Service did not answer within 15 s"); };
  // For each operation, make_it_hang breaks just that call on the first store, run makes the call
  // through the storage, and then inspects the second store.
  struct Case {
    std::string operation;
    std::function<void(SecureStorage&)> run;
    std::function<void(FakeCredentialStore&)> make_it_hang;
    std::function<void(FakeCredentialStore& other)> then;
  };
  const std::vector<Case> cases = {
      {"store", [](SecureStorage& s) { s.store_token("ann", kToken); },
       [&](FakeCredentialStore& hung) { hung.set_failure = no_answer; },
       [](FakeCredentialStore& other) { EXPECT_EQ(other.get_password(kService, "ann"), std::string(kToken)); }},
      {"retrieve", [](SecureStorage& s) { EXPECT_EQ(s.retrieve_token("ann"), std::string("from the other")); },
       [&](FakeCredentialStore& hung) { hung.get_failure = no_answer; },
       [](FakeCredentialStore&) {}},
      {"delete", [](SecureStorage& s) { EXPECT_TRUE(s.delete_token("ann")); },
       [&](FakeCredentialStore& hung) { hung.delete_failure = no_answer; },
       [](FakeCredentialStore& other) { EXPECT_EQ(other.get_password(kService, "ann"), std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    auto hung = std::make_shared<FakeCredentialStore>();
    c.make_it_hang(*hung);
    auto other = std::make_shared<FakeCredentialStore>();
    // Gives retrieve and delete something to find in the other store, under a value the first
    // store never held. The store case overwrites it.
    other->put("ann", "from the other");
    SecureStorage storage(hung, std::string(kService));
    // The new storage shares the fake that other points to, so the test can look into it after the
    // hand-over.
    storage.hand_over_when_unanswered([&] { return std::make_unique<SecureStorage>(other, std::string(kService)); });
    c.run(storage);
    c.then(*other);
    // This pointer stays null unless a hand-over succeeds, as the cases without another storage
    // show further down.
    ASSERT_NE(storage.taken_over_by(), nullptr);
    // Later operations go straight to the other storage.
    hung->clear_calls();
    EXPECT_TRUE(storage.retrieve_token("bob") == std::nullopt);
    storage.store_token("bob", kToken);
    // The list was cleared after the hand-over, so an empty one proves that neither later call
    // reached the first store.
    EXPECT_TRUE(hung->calls().empty());
    EXPECT_EQ(other->get_password(kService, "bob"), std::string(kToken));
  }

  SCOPED_TRACE("no other storage");
  for (const bool with_a_failing_hand_over : {false, true}) {
    auto hung = std::make_shared<FakeCredentialStore>();
    hung->put("ann", kToken);
    hung->set_failure = no_answer;
    hung->get_failure = no_answer;
    hung->delete_failure = no_answer;
    SecureStorage storage(hung, std::string(kService));
    if (with_a_failing_hand_over) {
      // The return type is spelled out because a body that only throws would deduce void and not
      // fit the expected function. The exception must stay inside the storage: the calls below
      // give their usual failure results.
      storage.hand_over_when_unanswered([]() -> std::unique_ptr<SecureStorage> {
        throw std::runtime_error("no data folder");
      });
    }
    EXPECT_THROW(storage.store_token("ann", kToken), os::PasswordSetError);
    EXPECT_EQ(storage.retrieve_token("ann"), std::nullopt);
    EXPECT_FALSE(storage.delete_token("ann"));
    EXPECT_EQ(storage.taken_over_by(), nullptr);
  }
}

TEST_F(SecureStorageTest, NamesAndTokensThatAreNotTextAreRefusedBeforeAnythingIsWritten) {
  EXPECT_THROW(storage_.store_token("ann\xff", kToken), TypeError);
  // Neither name is valid UTF-8: the byte 0xff never occurs in it, and 0xc3 needs a continuation
  // byte after it, which "(" is not.
  EXPECT_THROW(storage_.retrieve_token("\xc3("), TypeError);
  EXPECT_THROW(storage_.delete_token("\xc3("), TypeError);
  try {
    // A bad token ends in the set error, while a bad name ends in TypeError. In both cases the
    // store must not have been called.
    storage_.store_token("ann", "token\xff\xfe");
    FAIL() << "a token that is not text was accepted";
  } catch (const os::PasswordSetError& error) {
    EXPECT_STREQ(error.what(), "Can't store password in keychain");
  }
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(SecureStorageTest, AReadNeverSeesAnotherThreadsDeleteAndWriteHalfDone) {
  // Every write first leaves the older entry, so each store runs the delete-and-write path, during
  // which the store briefly holds no token at all.
  backend_->put("ann", "token-0");
  std::atomic<bool> stop{false};
  std::atomic<int> gaps{0};
  // A read that falls between the delete and the second write would return nullopt and count as a
  // gap. None may occur, so store_token has to keep readers out across both steps.
  std::jthread reader([&] {
    while (!stop) {
      if (!storage_.retrieve_token("ann")) ++gaps;
    }
  });
  for (int i = 1; i <= 200; ++i) {
    // Set anew each time, because the store before it used the counter up.
    backend_->stale_writes = 1;
    storage_.store_token("ann", "token-" + std::to_string(i));
  }
  // The reader loops until it sees this flag, so it has to be set before the join. The gaps are
  // compared only once the reader has ended.
  stop = true;
  reader.join();
  EXPECT_EQ(gaps, 0);
  EXPECT_EQ(storage_.retrieve_token("ann"), "token-200");
}

// ---- What the storage logs ---------------------------------------------------------------------------

// Every record of the test, with the check that none shows more of a token than its last 4 characters.
class SecureStorageLogTest : public SecureStorageTest {
 protected:
  // Keeps the order of logging, so ElementsAre on the result also proves that nothing else was
  // logged at that level.
  std::vector<std::string> lines_at(log::Level level) const {
    std::vector<std::string> lines;
    for (const auto& record : capture_.records()) {
      if (record.level == level) lines.push_back(record.message);
    }
    return lines;
  }
  void expect_no_token_shown(std::initializer_list<std::string_view> tokens) const {
    for (const auto& record : capture_.records()) {
      for (std::string_view token : tokens) {
        // Looks for the token without its last four characters, so a masked ending passes. Tokens
        // given here must be longer than four characters: with exactly four, the search text is
        // empty and would be found in every record.
        EXPECT_EQ(record.message.find(token.substr(0, token.size() - 4)), std::string::npos) << record.message;
        EXPECT_EQ(record.line.find(token.substr(0, token.size() - 4)), std::string::npos) << record.line;
      }
    }
  }

  test_support::LogCapture capture_;
};

TEST_F(SecureStorageLogTest, AStoredTokenIsLoggedMaskedToItsLastFourCharacters) {
  storage_.store_token("ann", kToken);
  // Contains is used because other debug records may be logged alongside this one.
  EXPECT_THAT(lines_at(log::Level::DEBUG), Contains("saving refresh token ---7f3a"));
  storage_.retrieve_token("ann");
  expect_no_token_shown({kToken});
}

TEST_F(SecureStorageLogTest, TheDeleteAndWriteIsLogged) {
  backend_->put("ann", "older-token-0001");
  backend_->stale_writes = 1;
  storage_.store_token("ann", kToken);
  EXPECT_THAT(lines_at(log::Level::INFO), Contains("secure storage write failed. Attempt delete and write"));
  EXPECT_THAT(lines_at(log::Level::DEBUG), Contains("token delete successful"));
  expect_no_token_shown({kToken, "older-token-0001"});
}

TEST_F(SecureStorageLogTest, AWriteThatFailsTwiceLogsTheMaskedReadBackAndTheSetError) {
  backend_->put("ann", "older-token-0001");
  backend_->delete_failure = [] { throw os::PasswordDeleteError("refused"); };
  backend_->stale_writes = 2;
  EXPECT_THROW(storage_.store_token("ann", kToken), os::PasswordSetError);
  // The ending 0001 belongs to the old token, since that is what the second read back returned.
  // The new token would end differently.
  EXPECT_THAT(lines_at(log::Level::ERROR), ElementsAre("token write still failed. got ---0001"));
  // Exactly one warning is expected although the delete was refused too, so the refusal is not
  // logged at this level.
  EXPECT_THAT(lines_at(log::Level::WARNING),
              ElementsAre("Couldn't set_password for user ann while using keyring FakeCredentialStore. Exception: "
                          "The token read back differs from the token written"));
  expect_no_token_shown({kToken, "older-token-0001"});
}

TEST_F(SecureStorageLogTest, FailuresOfTheStoreAreWarnings) {
  backend_->set_failure = [] { os::raise_os_error(EIO, "Cannot write file", "/x/credentials.enc"); };
  backend_->get_failure = [] { throw os::CredentialParseError("Not a credential file"); };
  backend_->delete_failure = [] { throw os::CredentialStoreAccessError("The Secret Service did not answer"); };
  EXPECT_THROW(storage_.store_token("ann", kToken), os::PasswordSetError);
  EXPECT_EQ(storage_.retrieve_token("ann"), std::nullopt);
  EXPECT_FALSE(storage_.delete_token("ann"));
  // The warnings follow the order of the calls: store, retrieve, delete. The first quotes the
  // error number and the system's text for EIO, which is 5 on Linux.
  EXPECT_THAT(lines_at(log::Level::WARNING),
              ElementsAre("Couldn't set_password for user ann while using keyring FakeCredentialStore. Exception: "
                          "Cannot write file: [Errno 5] Input/output error: '/x/credentials.enc'",
                          "Couldn't retrieve refresh token for user ann. exception: Not a credential file",
                          "Couldn't delete refresh token for user ann. exception: The Secret Service did not answer"));
  expect_no_token_shown({kToken});
}

TEST(SelfHealingStorageLogTest, EmptyingTheFileIsAWarningThatNamesTheOperation) {
  TempDir dir;
  const auto file = dir / "credentials.enc";
  // The kind of damage matters: these seven bytes are reported as a truncated file, and the
  // expected messages quote that wording.
  std::ofstream(file, std::ios::binary) << "garbage";
  auto backend = std::make_shared<os::EncryptedFileCredentialStore>(file, dir / "credentials.key");
  SelfHealingFileBasedSecureStorage storage(backend, std::string(kService), file);
  test_support::LogCapture capture;
  EXPECT_EQ(storage.retrieve_token("ann"), std::nullopt);
  // The read has just emptied the file, so it is damaged again to make the write run into the same
  // error.
  std::ofstream(file, std::ios::binary) << "garbage";
  storage.store_token("ann", kToken);

  std::vector<test_support::CapturedRecord> truncations;
  for (const auto& record : capture.records()) {
    // Keeps only the records about emptying, because the calls may log other things as well.
    if (record.message.find("Truncating the secure storage file.") != std::string::npos) truncations.push_back(record);
  }
  // One record from the read and one from the write, so each operation empties the file a single
  // time. The count is asserted because both elements are indexed next.
  ASSERT_EQ(truncations.size(), 2u);
  EXPECT_EQ(truncations[0].level, log::Level::WARNING);
  EXPECT_EQ(truncations[0].message,
            "_get_password failed with The credential file is truncated. Truncating the secure storage file.");
  EXPECT_EQ(truncations[1].message,
            "_set_password0 failed with The credential file is truncated. Truncating the secure storage file.");
  // The operation stays in the message by which repeated lines are counted; the error does not.
  EXPECT_NE(truncations[0].unique_unformatted_message.find("_get_password"), std::string::npos);
  // The search is for the lower-case word with its full stop, which occurs only in the error text.
  // The fixed part of the message says "Truncating" and does not match.
  EXPECT_EQ(truncations[0].unique_unformatted_message.find("truncated."), std::string::npos);
}

TEST(SelfHealingStorageLogTest, AFileThatCannotBeEmptiedIsReportedByTheGuard) {
  TempDir dir;
  auto backend = std::make_shared<FakeCredentialStore>();
  // The error comes from the fake, so it is the type of the exception that starts the emptying,
  // not the content of a file.
  backend->get_failure = [] { throw os::CredentialParseError("The credential file does not decrypt"); };
  // The folder "missing" does not exist, so the attempt to empty the file must fail.
  SelfHealingFileBasedSecureStorage storage(backend, std::string(kService), dir / "missing/credentials.enc");
  test_support::LogCapture capture;
  EXPECT_EQ(storage.retrieve_token("ann"), std::nullopt);
  EXPECT_TRUE(capture.contains("attempt to truncate the corrupt secure storage file failed"));
}

// ---- The encrypted file with self-healing ---------------------------------------------------------

class SelfHealingStorageTest : public ::testing::Test {
 protected:
  // Reads raw bytes. A file that cannot be opened also gives an empty string, so a test that
  // expects an emptied file has to check separately that it exists.
  std::string file_contents() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The temporary stream is closed at the end of the statement, so the damage is on disk on
  // return. A stream creates no folders, so the tests store a token first.
  void damage_file() const { std::ofstream(file_, std::ios::binary | std::ios::trunc) << "\x01\x02 not a credential file"; }

  // Declared first because the paths below are built from it; it is also destroyed last, after the
  // storage and its backend.
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "data/credentials.enc";
  std::shared_ptr<os::EncryptedFileCredentialStore> backend_ =
      std::make_shared<os::EncryptedFileCredentialStore>(file_, dir_ / "config/credentials.key");
  // The storage gets the path besides the backend because it empties the file itself.
  SelfHealingFileBasedSecureStorage storage_{backend_, std::string(kService), file_};
};

TEST_F(SelfHealingStorageTest, StoresAndReadsThroughTheEncryptedFile) {
  EXPECT_TRUE(storage_.is_file_based());
  storage_.store_token("ann", kToken);
  EXPECT_EQ(storage_.retrieve_token("ann"), std::string(kToken));
  // The token must not appear in the raw bytes of the file.
  EXPECT_EQ(file_contents().find(kToken), std::string::npos);
  EXPECT_TRUE(storage_.delete_token("ann"));
  EXPECT_FALSE(storage_.delete_token("ann"));
  EXPECT_EQ(storage_.retrieve_token("ann"), std::nullopt);
}

TEST_F(SelfHealingStorageTest, ADamagedFileIsEmptiedAtTheFirstReadAndThenWritable) {
  storage_.store_token("ann", kToken);
  damage_file();
  EXPECT_EQ(storage_.retrieve_token("ann"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(file_));
  EXPECT_EQ(file_contents(), "") << "the file is emptied, not deleted";

  // An empty file counts as a store without entries, so this write goes through like a first one.
  storage_.store_token("ann", "new-token-after-sign-in");
  EXPECT_EQ(storage_.retrieve_token("ann"), "new-token-after-sign-in");
}

TEST_F(SelfHealingStorageTest, ADamagedFileIsEmptiedAtTheFirstWriteAndTheWriteSucceeds) {
  storage_.store_token("ann", kToken);
  damage_file();
  // The first attempt fails on the damage, the file is emptied and the write is repeated, so the
  // caller sees no error.
  storage_.store_token("bob", "bob-token");
  EXPECT_EQ(storage_.retrieve_token("bob"), "bob-token");
  EXPECT_EQ(storage_.retrieve_token("ann"), std::nullopt) << "what the damaged file held is gone";
}

TEST_F(SelfHealingStorageTest, ALostKeyMeansOneNewSignInNotALockOut) {
  storage_.store_token("ann", kToken);
  // The credential file itself is untouched here. Its content is lost without the key, yet the
  // next store has to work again, with a new key.
  std::filesystem::remove(backend_->key_path());
  EXPECT_EQ(storage_.retrieve_token("ann"), std::nullopt);
  storage_.store_token("ann", "new-token-after-sign-in");
  EXPECT_EQ(storage_.retrieve_token("ann"), "new-token-after-sign-in");
}

TEST_F(SelfHealingStorageTest, AFileOfANewerFormatIsKeptAndReported) {
  storage_.store_token("ann", kToken);
  // Starts from a file the program wrote, so the version is the only byte that differs.
  std::string newer = file_contents();
  newer[6] = 2;  // the format version
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << newer;

  test_support::LogCapture capture;
  EXPECT_EQ(storage_.retrieve_token("ann"), std::nullopt);
  EXPECT_THROW(storage_.store_token("ann", "new-token-after-sign-in"), os::PasswordSetError);
  EXPECT_FALSE(storage_.delete_token("ann"));
  EXPECT_EQ(file_contents(), newer) << "the newer program's file is neither emptied nor rewritten";
  // A newer format is not treated as damage: the three calls fail in their usual ways without
  // starting the emptying that a damaged file starts.
  EXPECT_FALSE(capture.contains("Truncating the secure storage file."));
  EXPECT_TRUE(capture.contains("Couldn't retrieve refresh token for user ann. exception: The credential file " +
                               file_.string() + " was written by a newer version of the program (format 2"));
}

// What the file store repairs on its own reaches the log as warnings, however the call ends.
TEST_F(SelfHealingStorageTest, AKeyOpenToOthersIsMadePrivateAndTheRepairLogged) {
  // Creates the key file and its folder, whose modes the cases then open up.
  storage_.store_token("ann", kToken);
  const std::filesystem::path key = backend_->key_path();
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // The delete case names an unknown user, so it covers a call that returns false, and ann's token
  // stays in place for the others.
  const std::vector<Case> cases = {
      {"read", [&] { EXPECT_EQ(storage_.retrieve_token("ann"), std::string(kToken)); }},
      {"write", [&] { storage_.store_token("ann", kToken); }},
      {"delete", [&] { EXPECT_FALSE(storage_.delete_token("nobody")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both modes are opened again for each case, because the call in the case before made them
    // private.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(key.parent_path().c_str(), 0777), 0);
    test_support::LogCapture capture;
    c.call();
    std::vector<std::string> warnings;
    for (const auto& record : capture.records()) {
      if (record.level == log::Level::WARNING) warnings.push_back(record.message);
    }
    // A wrong count ends the test here, since both elements are indexed below. The folder is
    // reported before the key file.
    ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_THAT(warnings[0], HasSubstr("Other users could write the folder " + key.parent_path().string() +
                                       " of the credential key (mode 777); it is now private to its owner"));
    EXPECT_THAT(warnings[1], HasSubstr("Other users could read or change the credential key file " + key.string() +
                                       " (mode 644); it is now private to its owner"));
  }
}

TEST(SelfHealingStorageFailureTest, AFileThatStaysDamagedFailsTheWriteAfterTwoAttempts) {
  TempDir dir;
  auto backend = std::make_shared<FakeCredentialStore>();
  backend->set_failure = [] { throw os::CredentialParseError("The credential file does not decrypt"); };
  // The file cannot even be emptied (its folder is missing): the storage goes on regardless.
  SelfHealingFileBasedSecureStorage storage(backend, std::string(kService), dir / "missing/credentials.enc");
  EXPECT_THROW(storage.store_token("ann", kToken), os::PasswordSetError);
  // After a parse error the write is tried once more and then given up. No get appears because
  // neither write got as far as the read back.
  EXPECT_THAT(backend->calls(), ElementsAre("set", "set"));
  // The failed attempt to empty the file must not create its folder either.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(SelfHealingStorageFailureTest, ALinkAtTheFileIsNeitherFollowedNorReplaced) {
  TempDir dir;
  const auto target = dir.write("elsewhere/precious.txt", "user data");
  const auto file = dir / "credentials.enc";
  // Opening the credential path in the ordinary way would follow this link and reach the user's
  // file, so emptying it would wipe that file.
  std::filesystem::create_symlink(target, file);
  SelfHealingFileBasedSecureStorage storage(
      std::make_shared<os::EncryptedFileCredentialStore>(file, dir / "credentials.key"), std::string(kService), file);
  // A link counts as a failure of the store: a read finds no token and a write raises the set
  // error.
  EXPECT_EQ(storage.retrieve_token("ann"), std::nullopt);
  EXPECT_THROW(storage.store_token("ann", kToken), os::PasswordSetError);
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "user data");
}

// ---- The choice of the storage ---------------------------------------------------------------------

class SecureStorageChoiceTest : public test_support::ConfigurationTest {
 protected:
  // Counts the probes of the secret service, so a test can tell a choice made without asking it
  // from one that depended on its answer.
  SecureStorageBackend choose() {
    return choose_secure_storage_backend([this] {
      ++probes_;
      return secret_service_answers_;
    });
  }

  TempDir dir_;
  test_support::ScopedMachineRegistry registry_{dir_};
  bool secret_service_answers_ = true;
  int probes_ = 0;
};

TEST_F(SecureStorageChoiceTest, TheAdministratorsValueSelectsTheEncryptedFile) {
  struct Case {
    std::string vendor_values;
    SecureStorageBackend expected;
  };
  // A nonzero number selects the file, whether given plainly as 7 or typed as REG_DWORD. Zero, the
  // string "1" and a REG_QWORD do not. The name matches in any case, and the last entry does not
  // contain it at all.
  const std::vector<Case> cases = {
      {R"("UseWin32CryptoKeyring": {"type": "REG_DWORD", "data": 1})", SecureStorageBackend::ENCRYPTED_FILE},
      {R"("UseWin32CryptoKeyring": 7)", SecureStorageBackend::ENCRYPTED_FILE},
      {R"("usewin32cryptokeyring": 1)", SecureStorageBackend::ENCRYPTED_FILE},
      {R"("UseWin32CryptoKeyring": 0)", SecureStorageBackend::SECRET_SERVICE},
      {R"("UseWin32CryptoKeyring": "1")", SecureStorageBackend::SECRET_SERVICE},
      {R"("UseWin32CryptoKeyring": {"type": "REG_QWORD", "data": 1})", SecureStorageBackend::SECRET_SERVICE},
      {R"("InstallPath": "/opt/quarn")", SecureStorageBackend::SECRET_SERVICE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor_values);
    registry_.set_vendor_values(c.vendor_values);
    probes_ = 0;
    EXPECT_EQ(choose(), c.expected);
    // A value that selects the file settles the choice before the probe runs; otherwise the
    // service is asked exactly once.
    EXPECT_EQ(probes_, c.expected == SecureStorageBackend::ENCRYPTED_FILE ? 0 : 1);
  }
  registry_.set("{}");
  EXPECT_EQ(choose(), SecureStorageBackend::SECRET_SERVICE);
  // A machine hive that cannot be trusted or read means not set.
  registry_.set(R"({"SOFTWARE\\Quarn\\QuarnSync": {"UseWin32CryptoKeyring": 1}})", 0666);
  // The value 1 would select the encrypted file, but mode 0666 lets every user write the hive, so
  // it is ignored.
  EXPECT_EQ(choose(), SecureStorageBackend::SECRET_SERVICE);
  registry_.set("{ not json");
  EXPECT_EQ(choose(), SecureStorageBackend::SECRET_SERVICE);
}

TEST_F(SecureStorageChoiceTest, WithoutASecretServiceTheEncryptedFileIsUsed) {
  // No vendor value is set in this test, so the answer of the probe alone decides.
  secret_service_answers_ = false;
  EXPECT_EQ(choose(), SecureStorageBackend::ENCRYPTED_FILE);
  EXPECT_EQ(probes_, 1);
}

TEST_F(SecureStorageChoiceTest, TheStorageOfEachKindUsesTheApplicationNameAndTheDefaultPlaces) {
  // The default paths are derived from these two variables, so they must be set before a storage
  // is made. They also keep the test out of the user's own folders.
  test_support::ScopedEnvironmentVariable data("XDG_DATA_HOME", (dir_ / "data").string());
  test_support::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", (dir_ / "config").string());

  auto file_storage = make_secure_storage(SecureStorageBackend::ENCRYPTED_FILE);
  EXPECT_TRUE(file_storage->is_file_based());
  EXPECT_EQ(file_storage->service(), "Quarn Sync");
  const auto expected_file = dir_ / "data/Quarn Sync/credentials.enc";
  EXPECT_EQ(default_encrypted_credential_file_sys_path(), expected_file);
  // The reference form of dynamic_cast throws std::bad_cast for another type, which fails the test
  // without a null check.
  auto& store = dynamic_cast<os::EncryptedFileCredentialStore&>(file_storage->backend());
  EXPECT_EQ(store.file_path(), expected_file);
  // The key lives in the configuration tree, apart from the data tree that holds the file, and its
  // folder is spelled quarn-sync instead of the application name.
  EXPECT_EQ(store.key_path(), dir_ / "config/quarn-sync/credentials.key");

  auto keyring_storage = make_secure_storage(SecureStorageBackend::SECRET_SERVICE);
  EXPECT_FALSE(keyring_storage->is_file_based());
  EXPECT_EQ(keyring_storage->service(), "Quarn Sync");
}

TEST(SecureStorageOverrideTest, TheProcessStorageCanBeReplacedForATest) {
  auto replacement = std::make_shared<SecureStorage>(std::make_shared<FakeCredentialStore>(), "Test");
  {
    // The inner braces end the override while replacement is still alive.
    ScopedSecureStorageOverride override_storage(replacement);
    // Compares addresses, because the process storage has to be this very object and not an equal
    // one.
    EXPECT_EQ(&secure_storage(), replacement.get());
  }
}

}  // namespace
}  // namespace quarn
