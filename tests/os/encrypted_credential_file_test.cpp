/*
 * Checks a credential store that keeps its entries in one encrypted file, with the key in a second
 * file in another folder. Reading needs both files, and a write first has to read what is there,
 * so a damaged file or a missing key stops changes as well as reads. The encrypted file is a
 * 7-byte header (magic and version), a 12-byte nonce, the ciphertext and a 16-byte tag, and the
 * tests alter bytes at these offsets. Other tests cover permissions, ownership, links and special
 * files.
 */
#include "os/encrypted_credential_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "os/os_error.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using test_support::TempDir;

constexpr std::string_view kService = "Quarn Sync";
constexpr std::string_view kToken = "rt.Xq93kZ-secret-refresh-token-0000-7f3a";

// A file that cannot be opened reads as an empty string, not as a failure.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An existing file is truncated in place and so keeps its mode and owner. The temporary stream
// closes at the end of the statement, so the bytes are written before the store opens the file.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses lstat, so a link is not followed, and keeps the set-id and sticky bits, so that an
// unexpected one of these also fails a comparison.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class EncryptedCredentialFileTest : public ::testing::Test {
 protected:
  // The members below are initialised in this order: both paths need the folder, and the store
  // needs both paths.
  TempDir dir_;
  // The data folder and the configuration folder do not exist yet, as on a first run.
  std::filesystem::path file_ = dir_ / "data/Quarn Sync/credentials.enc";
  std::filesystem::path key_ = dir_ / "config/quarn-sync/credentials.key";
  EncryptedFileCredentialStore store_{file_, key_};
};

TEST_F(EncryptedCredentialFileTest, StoresReadsReplacesAndDeletesEntries) {
  EXPECT_EQ(store_.get_password(kService, "ann"), std::nullopt);
  // Reading from an empty store creates no file.
  EXPECT_FALSE(std::filesystem::exists(file_));

  store_.set_password(kService, "ann", kToken);
  store_.set_password(kService, "bob", "bob-token");
  // The same user name under another service is a separate entry, which the later delete must
  // leave alone.
  store_.set_password("Other App", "ann", "other-token");
  EXPECT_EQ(store_.get_password(kService, "ann"), std::string(kToken));
  EXPECT_EQ(store_.get_password(kService, "bob"), "bob-token");
  EXPECT_EQ(store_.get_password("Other App", "ann"), "other-token");
  EXPECT_EQ(store_.get_password(kService, "carol"), std::nullopt);

  store_.set_password(kService, "ann", "replaced-token");
  EXPECT_EQ(store_.get_password(kService, "ann"), "replaced-token");

  // A second store over the same files (another run of the program) reads the same entries.
  EncryptedFileCredentialStore again(file_, key_);
  EXPECT_EQ(again.get_password(kService, "bob"), "bob-token");

  store_.delete_password(kService, "ann");
  EXPECT_EQ(store_.get_password(kService, "ann"), std::nullopt);
  EXPECT_EQ(store_.get_password("Other App", "ann"), "other-token");
  // Deleting an entry that is gone is an error, unlike reading it, which gives nullopt.
  EXPECT_THROW(store_.delete_password(kService, "ann"), PasswordDeleteError);
  EXPECT_THROW(store_.delete_password("No Such App", "ann"), PasswordDeleteError);
}

TEST_F(EncryptedCredentialFileTest, KeepsTextWithAnyCharactersExactly) {
  // The NUL is added as a single char, because a C string literal would end the text there.
  const std::string token = std::string("line\nbreak \"quoted\" \\ tab\t NUL") + '\0' + " \u00e9\u4e2d\U0001F600";
  store_.set_password(kService, "\u00e5sa@example.com", token);
  EXPECT_EQ(store_.get_password(kService, "\u00e5sa@example.com"), token);
  store_.set_password(kService, "empty", "");
  // An empty password is a stored entry and differs from nullopt, which means that there is none.
  EXPECT_EQ(store_.get_password(kService, "empty"), "");
  // The bytes 0xff and 0xfe never occur in UTF-8, so this is refused instead of being stored in a
  // changed form.
  EXPECT_THROW(store_.set_password(kService, "ann", "\xff\xfe not text"), PasswordSetError);
}

TEST_F(EncryptedCredentialFileTest, FilesArePrivateAndNeverHoldTheTokenInTheClear) {
  store_.set_password(kService, "ann@example.com", kToken);

  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  // Both missing levels of the data path were created by the store, and the outer one must be as
  // private as the inner.
  EXPECT_EQ(mode_of(file_.parent_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(key_.parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(key_), EncryptedFileCredentialStore::KEY_SIZE);

  const std::string contents = read_bytes(file_);
  // Searches for the token, the user name and an eight-character piece of the token, so a partly
  // readable copy would show up too.
  for (std::string_view secret : {kToken, std::string_view("ann@example.com"), kToken.substr(10, 8)}) {
    EXPECT_EQ(contents.find(secret), std::string::npos) << secret;
    EXPECT_EQ(read_bytes(key_).find(secret), std::string::npos) << secret;
  }
  // No temporary file is left beside either file.
  for (const auto& folder : {file_.parent_path(), key_.parent_path()}) {
    // A count of 1 is the file itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  }
}

// GCM loses its protection when a nonce is used twice with one key. The key stays the same between
// writes, so the nonce has to change even when the entries do not.
TEST_F(EncryptedCredentialFileTest, EachWriteDrawsANewNonceAndKeepsTheKey) {
  store_.set_password(kService, "ann", kToken);
  const std::string key = read_bytes(key_);
  const std::string first = read_bytes(file_);
  store_.set_password(kService, "ann", kToken);
  const std::string second = read_bytes(file_);
  // GCM adds no padding, so equal entries give files of equal size.
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
  // Skips the 7 header bytes and compares the 12 bytes of the nonce.
  EXPECT_EQ(first.substr(7, 12) == second.substr(7, 12), false) << "the nonce was reused";
  EXPECT_EQ(read_bytes(key_), key);
}

TEST_F(EncryptedCredentialFileTest, ADamagedFileIsAParseErrorAndIsNeverRewritten) {
  store_.set_password(kService, "ann", kToken);
  const std::string good = read_bytes(file_);
  // Header, nonce and tag take 35 bytes; there must be more, or the offset meant for the
  // ciphertext would hit the tag.
  ASSERT_GT(good.size(), 7u + 12u + 16u);

  struct Case {
    std::string name;
    std::string contents;
  };
  // Returns a copy with the lowest bit of one byte inverted. At offset 6 this turns version 1 into
  // 0, which counts as damage, whereas a higher version is reported as a newer format.
  auto flipped = [&](std::size_t at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    return bad;
  };
  // Offset 21 is the third byte of the ciphertext, and the last byte belongs to the tag. An
  // appended byte is caught as well, since the tag is taken from the end of the file.
  const std::vector<Case> cases = {
      {"flipped magic", flipped(0)},
      {"flipped version", flipped(6)},
      {"flipped nonce", flipped(10)},
      {"flipped ciphertext", flipped(7 + 12 + 2)},
      {"flipped tag", flipped(good.size() - 1)},
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"truncated to the header", good.substr(0, 7)},
      {"one byte", good.substr(0, 1)},
      {"appended byte", good + "x"},
      {"text", "[ann]\npassword = hunter2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file_, c.contents);
    EXPECT_THROW(store_.get_password(kService, "ann"), CredentialParseError);
    // Adding an entry must fail too: starting over with just the new one would destroy whatever
    // could still be recovered.
    EXPECT_THROW(store_.set_password(kService, "bob", "bob-token"), CredentialParseError);
    EXPECT_THROW(store_.delete_password(kService, "ann"), CredentialParseError);
    EXPECT_EQ(read_bytes(file_), c.contents);
  }

  // An empty file (as the self-healing storage leaves it) is an empty store again.
  write_bytes(file_, "");
  EXPECT_EQ(store_.get_password(kService, "ann"), std::nullopt);
  store_.set_password(kService, "ann", kToken);
  EXPECT_EQ(store_.get_password(kService, "ann"), std::string(kToken));
}

// A file of this format that holds `plaintext`, encrypted as the store encrypts (AES-256-GCM, the
// header authenticated) with the key in `key_path`.
std::string encrypted_file(const std::filesystem::path& key_path, const std::string& plaintext) {
  const std::string key = read_bytes(key_path);
  EXPECT_EQ(key.size(), EncryptedFileCredentialStore::KEY_SIZE);
  // Six bytes of magic and one of version make up the 7-byte header.
  const std::string header = std::string("QSCRED") + '\x01';
  std::string nonce(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size()));
  const auto bytes = [](const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); };
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::string ciphertext(plaintext.size() + EVP_MAX_BLOCK_LENGTH, '\0');
  std::string tag(16, '\0');
  int length = 0;
  int written = 0;
  // The order is fixed by OpenSSL: the nonce length is set before the key and nonce are given, the
  // header goes in without an output buffer and is thus authenticated but not encrypted, and the
  // tag exists only after the final step. The first failing call ends the chain.
  const bool done =
      EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(context, nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
      EVP_EncryptUpdate(context, nullptr, &length, bytes(header), static_cast<int>(header.size())) == 1 &&
      EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(ciphertext.data()), &written, bytes(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(ciphertext.data()) + written, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(done);
  // Cuts off the spare room. The final step overwrote the length left by the header, and for GCM
  // it adds 0, so the result is as long as the plaintext.
  ciphertext.resize(static_cast<std::size_t>(written + length));
  return header + nonce + ciphertext + tag;
}

// Contents that decrypt but nest deeper than any set of entries are a damaged file like any other:
// unreadable, never rewritten.
TEST_F(EncryptedCredentialFileTest, DeeplyNestedContentsAreAParseErrorAndAreNeverRewritten) {
  store_.set_password(kService, "ann", kToken);
  // The store's own file, written again by the helper, reads back: the helper encrypts as the store does.
  write_bytes(file_, encrypted_file(key_, R"({"Quarn Sync": {"ann": "again"}})"));
  // Without this check, the failures below could come from a mistake in the helper instead of from
  // the nesting.
  ASSERT_EQ(store_.get_password(kService, "ann"), std::string("again"));

  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Covers closed arrays, arrays that are never closed, and deep arrays in the place of a
  // password, where the outer levels look like a normal store.
  for (const std::string& plaintext : {deep, std::string(100'000, '['), R"({"Quarn Sync": {"ann": )" + deep + "}}"}) {
    // Shortens the trace, since these texts run to 200,000 characters and more.
    SCOPED_TRACE(plaintext.substr(0, 30));
    const std::string contents = encrypted_file(key_, plaintext);
    write_bytes(file_, contents);
    // The message is checked as well as the type, because a failed decryption raises the same
    // type; this text shows that the contents were decrypted and then refused.
    try {
      store_.get_password(kService, "ann");
      ADD_FAILURE() << "read";
    } catch (const CredentialParseError& error) {
      EXPECT_EQ(std::string(error.what()), "The credential file's contents do not parse");
    }
    EXPECT_THROW(store_.set_password(kService, "bob", "bob-token"), CredentialParseError);
    EXPECT_THROW(store_.delete_password(kService, "ann"), CredentialParseError);
    EXPECT_EQ(read_bytes(file_), contents);
  }
}

TEST_F(EncryptedCredentialFileTest, AFileOfANewerFormatIsNoParseErrorAndIsKept) {
  store_.set_password(kService, "ann", kToken);
  // An unsigned type keeps 255 from turning negative when the version is printed.
  for (unsigned char version : {2, 255}) {
    SCOPED_TRACE(static_cast<int>(version));
    std::string newer = read_bytes(file_);
    // The header is authenticated, so this change also breaks the tag. The version error can come
    // out only if the version is looked at before decryption.
    newer[6] = static_cast<char>(version);
    write_bytes(file_, newer);
    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { store_.get_password(kService, "ann"); }, [&] { store_.set_password(kService, "bob", "bob-token"); },
             [&] { store_.delete_password(kService, "ann"); }}) {
      // The specific handler comes first, so a parse error would end in the second one and be
      // reported as the wrong failure.
      try {
        operation();
        ADD_FAILURE() << "no failure";
      } catch (const CredentialFormatVersionError& error) {
        EXPECT_NE(std::string(error.what()).find("format " + std::to_string(version)), std::string::npos)
            << error.what();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "another failure: " << error.what();
      }
    }
    EXPECT_EQ(read_bytes(file_), newer);
  }
}

// The key is used only where no other user can have read or replaced it; the repairs are told to
// the caller, once.
TEST_F(EncryptedCredentialFileTest, AKeyOrKeyFolderOpenToOthersIsMadePrivateWithAWarning) {
  store_.set_password(kService, "ann", kToken);
  EXPECT_EQ(store_.take_repairs(), std::vector<std::string>{}) << "a key made by the store needs no repair";
  // Mode 0644 lets others read the key, and 0777 on the folder lets them replace it.
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(key_.parent_path().c_str(), 0777), 0);
  // The key is kept and still decrypts the file; only the modes change.
  EXPECT_EQ(store_.get_password(kService, "ann"), std::string(kToken));
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(mode_of(key_.parent_path()), 0700u);
  const std::vector<std::string> warnings = store_.take_repairs();
  // Taking the repairs empties the list, so a second call returns nothing.
  EXPECT_EQ(store_.take_repairs(), std::vector<std::string>{});
  // The folder's warning comes before the key's, and the lines below rely on that order.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("Other users could write the folder " + key_.parent_path().string()), std::string::npos);
  EXPECT_NE(warnings[1].find("Other users could read or change the credential key file " + key_.string()),
            std::string::npos);

  // A new key is not written into a folder that others may write either.
  TempDir other;
  std::filesystem::create_directories(other / "open");
  // The mode is set explicitly because the umask limits what create_directories gives.
  ASSERT_EQ(::chmod((other / "open").c_str(), 0777), 0);
  EncryptedFileCredentialStore fresh(other / "credentials.enc", other / "open/credentials.key");
  fresh.set_password(kService, "ann", kToken);
  EXPECT_EQ(mode_of(other / "open"), 0700u);
  EXPECT_EQ(mode_of(other / "open/credentials.key"), 0600u);
}

TEST_F(EncryptedCredentialFileTest, AKeyOrKeyFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  constexpr uid_t kOtherUser = 54321;
  store_.set_password(kService, "ann", kToken);
  const std::string key = read_bytes(key_);
  const std::string contents = read_bytes(file_);

  ASSERT_EQ(::chown(key_.c_str(), kOtherUser, kOtherUser), 0);
  // Refused as an access error and not as a parse error: the contents are intact, and a caller
  // must not treat them as damaged.
  EXPECT_THROW(store_.get_password(kService, "ann"), CredentialStoreAccessError);
  EXPECT_THROW(store_.set_password(kService, "ann", "other-token"), CredentialStoreAccessError);
  ASSERT_EQ(::chown(key_.c_str(), 0, 0), 0);
  // With the owner restored the same key works, so ownership alone caused the refusal.
  EXPECT_EQ(store_.get_password(kService, "ann"), std::string(kToken));

  // Another user's folder: also when it is private to that user, and when others may write it.
  for (mode_t mode : {0700, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chown(key_.parent_path().c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(key_.parent_path().c_str(), mode), 0);
    EXPECT_THROW(store_.get_password(kService, "ann"), CredentialStoreAccessError);
    // Unlike an open folder of the user's own, this one is not repaired.
    EXPECT_EQ(mode_of(key_.parent_path()), mode) << "another user's folder is left as it is";
  }
  EXPECT_EQ(read_bytes(key_), key);
  EXPECT_EQ(read_bytes(file_), contents);
}

TEST_F(EncryptedCredentialFileTest, AMissingOrForeignKeyCannotReadTheFile) {
  store_.set_password(kService, "ann", kToken);
  const std::string file_contents = read_bytes(file_);
  const std::string key = read_bytes(key_);

  std::filesystem::remove(key_);
  EXPECT_THROW(store_.get_password(kService, "ann"), CredentialParseError);
  EXPECT_THROW(store_.set_password(kService, "ann", kToken), CredentialParseError);
  // A new key could not decrypt the existing file, and it would take the place where the old key
  // could be put back.
  EXPECT_FALSE(std::filesystem::exists(key_)) << "no key is made for a file that needs the old one";

  // This key has the right length but the wrong value, so it shows only when the tag does not
  // match. The next one is a byte short.
  write_bytes(key_, std::string(32, 'k'));
  EXPECT_THROW(store_.get_password(kService, "ann"), CredentialParseError);
  write_bytes(key_, key.substr(0, 31));
  EXPECT_THROW(store_.get_password(kService, "ann"), CredentialParseError);

  // Putting the old key back makes the file readable again, which shows that the failed calls
  // changed nothing.
  write_bytes(key_, key);
  EXPECT_EQ(store_.get_password(kService, "ann"), std::string(kToken));
  EXPECT_EQ(read_bytes(file_), file_contents);
}

TEST_F(EncryptedCredentialFileTest, ADamagedKeyIsReplacedOnlyWhenNothingDependsOnIt) {
  std::filesystem::create_directories(key_.parent_path());
  // Nine bytes cannot be a key, and with no credential file yet nothing is lost by replacing them.
  write_bytes(key_, "not a key");
  store_.set_password(kService, "ann", kToken);
  EXPECT_EQ(std::filesystem::file_size(key_), EncryptedFileCredentialStore::KEY_SIZE);
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(store_.get_password(kService, "ann"), std::string(kToken));

  // A valid key made by someone else first (another process) is used, not replaced.
  TempDir other;
  const auto shared_key = other / "credentials.key";
  // The content is plain but the length is right, and that is enough for it to count as a key.
  write_bytes(shared_key, std::string(32, 's'));
  EncryptedFileCredentialStore second(other / "credentials.enc", shared_key);
  second.set_password(kService, "ann", kToken);
  EXPECT_EQ(read_bytes(shared_key), std::string(32, 's'));
}

TEST_F(EncryptedCredentialFileTest, RefusesSymbolicLinksAtEitherPath) {
  TempDir elsewhere;
  const auto target = elsewhere.write("target", "someone else's file");

  std::filesystem::create_directories(file_.parent_path());
  std::filesystem::create_symlink(target, file_);
  try {
    store_.get_password(kService, "ann");
    FAIL() << "a link at the file was followed";
  } catch (const OSError& error) {
    // ELOOP is what opening a link gives when links must not be followed, which sets this apart
    // from a missing file or a denied access.
    EXPECT_EQ(error.error_number(), ELOOP);
  }
  EXPECT_THROW(store_.set_password(kService, "ann", kToken), OSError);
  EXPECT_THROW(store_.delete_password(kService, "ann"), OSError);
  // Still a link after a refused write, so the write did not replace it with a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(read_bytes(target), "someone else's file");

  // Removes the link itself and not its target.
  std::filesystem::remove(file_);
  std::filesystem::create_directories(key_.parent_path());
  std::filesystem::create_symlink(target, key_);
  // The credential file is gone now, so the link at the key's path is what makes this write fail.
  EXPECT_THROW(store_.set_password(kService, "ann", kToken), OSError);
  EXPECT_TRUE(std::filesystem::is_symlink(key_));
  EXPECT_EQ(read_bytes(target), "someone else's file");
}

TEST_F(EncryptedCredentialFileTest, AFolderOrFifoAtThePathIsAnErrorNotAHang) {
  // Creates a folder at the path of the file itself.
  std::filesystem::create_directories(file_);
  EXPECT_THROW(store_.get_password(kService, "ann"), OSError);
  std::filesystem::remove(file_);
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_THROW(store_.get_password(kService, "ann"), OSError);
}

}  // namespace
}  // namespace quarn::os
