// The loopback service's data folder: a restart keeps users, tokens, items, contents, events and
// its TLS identity; the folder and everything in it are its owner's alone, keys live under keys/,
// and what a killed service left half-written is cleared away at the next start.
#include <sys/stat.h>

#include <ctime>

#include "local_service/jwt.h"
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

// Each test gets its own fixture object and so its own temporary folder. The folder belongs to the
// fixture rather than to the service, which is why a second service can open what the first one
// wrote.
class PersistenceTest : public ServiceTest {
 protected:
  // Starts the service itself, without calling the base class's SetUp. The "data" folder is named
  // but not created here; making it is left to the service.
  void SetUp() override {
    auto options = quick_options();
    options.data_dir = folder.path() / "data";
    start_service(options);
  }
  // The order matters: the client goes first, then the service is stopped and destroyed, and just
  // then does a new one open the same folder. Two tests stop the service before calling this, so
  // stop() has to bear a second call. Tests use the client straight afterwards, so start_service
  // must supply a new one.
  void restart() {
    client.reset();
    service->stop();
    service.reset();
    auto options = quick_options();
    options.data_dir = folder.path() / "data";
    start_service(options);
  }
  // Takes the fields by value, since it puts the client's id and secret in front of them. The
  // empty Authorization entry leaves the form fields to carry the credentials. The reply is
  // returned whatever its status, because some callers expect a refusal.
  HttpsReply token(std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {{"client_id", kDefaultClientId}, {"client_secret", kDefaultClientSecret}});
    return client->request("POST", service->base_url() + "oauth2/token", test_support::form_body(fields),
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", ""}});
  }
  test_support::TempDir folder;
};

TEST_F(PersistenceTest, RestartKeepsEverything) {
  std::string ca = service->ca_certificate_pem();
  std::string docs = make_folder("0", "Docs");
  json file = upload_file(docs, "a.txt", "kept content");
  // Reading from position 0 with a limit of 200 takes in the few events made so far, so
  // next_stream_position is the end of the stream at this moment.
  auto page = get("events?stream_position=0&stream_type=sync&limit=200").json();
  std::string position = page["next_stream_position"];
  // A copy, so that the check below uses the grant issued before the restart, whatever
  // start_service does to the fixture's tokens.
  TokenGrant old_tokens = tokens;
  ASSERT_TRUE(std::filesystem::exists(folder.path() / "data" / "ca.pem"));
  ASSERT_TRUE(std::filesystem::exists(folder.path() / "data" / "control.key"));

  restart();

  EXPECT_EQ(service->ca_certificate_pem(), ca) << "clients keep trusting the same CA";
  client->set_bearer(old_tokens.access_token);
  auto listing = get("folders/" + docs + "/items?fields=name,sha1");
  ASSERT_EQ(listing.status, 200) << "tokens survive: " << listing.body;
  EXPECT_EQ(listing.json()["entries"][0]["sha1"], file["sha1"]);
  EXPECT_EQ(client->request("GET", api("files/" + file["id"].get<std::string>() + "/content")).body, "kept content");
  // Starting up must neither lose events nor record new ones: a client resuming from its saved
  // position finds nothing to do.
  EXPECT_EQ(get("events?stream_position=" + position + "&stream_type=sync&limit=200").json()["chunk_size"], 0)
      << "the old position is still the end";
  std::string next = make_folder("0", "After");
  auto after = get("events?stream_position=" + position + "&stream_type=sync&limit=200").json();
  // Exactly one event, the folder just made. This is asserted before entries[0] is read.
  ASSERT_EQ(after["chunk_size"], 1);
  EXPECT_EQ(after["entries"][0]["source"]["id"], next);
  // Compared as numbers, because as strings "9" would sort after "10". The file was created after
  // Docs, so its id is the highest handed out by this test before the restart.
  EXPECT_GT(std::stoll(next), std::stoll(file["id"].get<std::string>())) << "ids keep growing";
  EXPECT_EQ(service->issue_tokens("alice@example.com").access_token.size(), 32u);
}

TEST_F(PersistenceTest, LogUploaderKeyStillSignsInAfterARestart) {
  std::string app = token({{"grant_type", "client_credentials"}}).json()["access_token"];
  auto settings = client->request("GET", api("apps/me/settings"), "", {{"Authorization", "Bearer " + app}}).json();
  // A copy of the settings entry, held across the restart as an uploader would hold it.
  auto key = settings["client_settings_v1"]["default"];

  restart();

  // The uploader signs with the key it was handed before; it need not read the settings again.
  json claims = {{"iss", kDefaultClientId},
                 {"sub", key["jwt_assertion"]["sub"]},
                 {"quarn_sub_type", key["jwt_assertion"]["quarn_sub_type"]},
                 {"aud", service->base_url() + "oauth2/token"},
                 {"jti", "unique-id-after-restart"},
                 {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 60}};
  // The audience comes from the service as it runs now, since its base URL may differ after a
  // restart, while the key id, private key and passphrase are the old ones. The assertion expires
  // 60 seconds from now. A grant therefore shows that the new service still knows the earlier key.
  auto granted = token({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                        {"assertion", sign_assertion(claims, key["jwt_key_kid"], key["jwt_private_key"],
                                                     key["jwt_private_key_passphrase"])}});
  EXPECT_EQ(granted.status, 200) << granted.body;
  app = token({{"grant_type", "client_credentials"}}).json()["access_token"];
  auto again = client->request("GET", api("apps/me/settings"), "", {{"Authorization", "Bearer " + app}}).json();
  EXPECT_EQ(again["client_settings_v1"]["default"]["jwt_key_kid"], key["jwt_key_kid"]) << "the key is kept";
}

TEST_F(PersistenceTest, RotatedRefreshTokensPinnedDevicesAndAddedClientsOutliveARestart) {
  // Added to the running service and not repeated after the restart, so the new service can know
  // this client from the data folder alone.
  service->state().accounts().add_client("other-app", "other-secret");
  // With a limit of one device, the laptop's sign-in below takes the single place, and a sign-in
  // from the desktop must be refused.
  service->set_device_pinning("alice@example.com", true, 1);
  auto first = token({{"grant_type", "password"},
                      {"username", "alice@example.com"},
                      {"password", "alice-pw"},
                      {"quarn_device_id", "laptop"}});
  ASSERT_EQ(first.status, 200) << first.body;
  std::string used = first.json()["refresh_token"];
  // Refreshing spends the first token and returns its successor; both are kept, to be tried after
  // the restart.
  auto second = token({{"grant_type", "refresh_token"}, {"refresh_token", used}, {"quarn_device_id", "laptop"}});
  ASSERT_EQ(second.status, 200) << second.body;
  std::string current = second.json()["refresh_token"];

  restart();

  auto reused = token({{"grant_type", "refresh_token"}, {"refresh_token", used}, {"quarn_device_id", "laptop"}});
  EXPECT_EQ(reused.json()["error"], "invalid_grant") << "a used refresh token stays used";
  EXPECT_EQ(token({{"grant_type", "password"},
                   {"username", "alice@example.com"},
                   {"password", "alice-pw"},
                   {"quarn_device_id", "desktop"}})
                .json()["error"],
            "exceeded_device_limits")
      << "the pinned device still counts";
  // Comes after the two refusals on purpose: neither replaying the spent token nor the desktop's
  // failed sign-in may cost the laptop its current token.
  EXPECT_EQ(
      token({{"grant_type", "refresh_token"}, {"refresh_token", current}, {"quarn_device_id", "laptop"}}).status, 200);

  // Set after the restart, so that the authorize request is answered with a redirect instead of
  // waiting for a user's consent.
  service->auto_approve("alice@example.com");
  auto page = client->request("GET",
                              service->base_url() + "api/oauth2/authorize?" +
                                  test_support::form_body({{"client_id", "other-app"},
                                                           {"scope", ""},
                                                           {"state", "quarn_csrf_token_0123456789abcdef"},
                                                           {"redirect_uri", service->base_url() + "static/sync_redirect.html"},
                                                           {"response_type", "code"}}),
                              "", {{"Authorization", ""}});
  EXPECT_EQ(page.status, 302) << "the added client is still known: " << page.body;
}

TEST_F(PersistenceTest, LostServerCertificateIsMadeAgainUnderTheSameAuthority) {
  std::string ca = service->ca_certificate_pem();
  std::string old_server = read_file(folder.path() / "data" / "server.pem");
  client.reset();
  service->stop();
  // Certificate and key are removed together, while the service is stopped; the authority's own
  // files stay, so a new server certificate can be signed by it.
  std::filesystem::remove(folder.path() / "data" / "server.pem");
  std::filesystem::remove(folder.path() / "data" / "keys" / "server.key");

  restart();

  EXPECT_EQ(service->ca_certificate_pem(), ca);
  EXPECT_NE(read_file(folder.path() / "data" / "server.pem"), old_server);
  // Built with the CA certificate read before the restart, so a completed request proves that the
  // new server certificate chains to the old authority.
  HttpsClient trusting_the_old_ca(ca);
  auto me = trusting_the_old_ca.request("GET", api("users/me"), "", {{"Authorization", "Bearer " + tokens.access_token}});
  EXPECT_EQ(me.status, 200) << me.error;
}

// Uses lstat, so a symbolic link is judged itself and not by its target. The mask drops the file
// type but keeps setuid, setgid and sticky bits: 0100600 gives 0600. A path that can't be read
// gives 0, which matches none of the expected modes, so a missing file fails the check.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Files are made with the usual umask, so that only modes the service sets keep others out.
class UsualUmask {
 public:
  // umask() sets the new mask and returns the old one, which the destructor puts back. The mask is
  // process-wide, so it also governs a service running inside the test. Under 022 a file requested
  // as 0666 becomes 0644, and a folder requested as 0777 becomes 0755.
  UsualUmask() : saved_(::umask(022)) {}
  ~UsualUmask() { ::umask(saved_); }
  UsualUmask(const UsualUmask&) = delete;
  UsualUmask& operator=(const UsualUmask&) = delete;

 private:
  mode_t saved_;
};

TEST_F(PersistenceTest, TheDataFolderAndEverythingInItAreTheOwnersAlone) {
  // Lives to the end of the test, so both restarts and the upload run under it.
  UsualUmask umask;
  const auto data = folder.path() / "data";
  restart();  // under the umask
  json file = upload_file("0", "a.txt", "private words");
  const std::string sha1 = file["sha1"];
  struct Expected {
    std::filesystem::path path;
    unsigned mode;
  };
  // A content is stored under its SHA-1, in a subfolder named by the first two digits: a hash
  // starting "ab12" lies in contents/ab/.
  const std::vector<Expected> expected = {
      {data, 0700},
      {data / "service.db", 0600},
      {data / "service.db-wal", 0600},  // the database's side files, while it is open
      {data / "service.db-shm", 0600},
      {data / "control.key", 0600},
      {data / "keys", 0700},
      {data / "keys" / "ca.key", 0600},
      {data / "keys" / "server.key", 0600},
      {data / "contents", 0700},
      {data / "contents" / "staging", 0700},
      {data / "contents" / sha1.substr(0, 2), 0700},
      {data / "contents" / sha1.substr(0, 2) / sha1, 0600},
  };
  for (const auto& e : expected) EXPECT_EQ(mode_of(e.path), e.mode) << e.path;

  // A data folder of an earlier version, opened up by hand: the next start closes it again.
  client.reset();
  service->stop();
  // Widens 0700 to 0755 and 0600 to 0644, as the usual umask would have left them. The result of
  // chmod is ignored, so a database side file that is gone by now is simply passed over.
  for (const auto& e : expected) ::chmod(e.path.c_str(), e.mode == 0700 ? 0755 : 0644);
  restart();
  for (const auto& e : expected) EXPECT_EQ(mode_of(e.path), e.mode) << e.path << " after a restart";
  EXPECT_EQ(client->request("GET", api("files/" + file["id"].get<std::string>() + "/content")).body, "private words");
}

TEST(DataFolderTest, AFolderOpenToOthersIsMadePrivateOnlyWhenItIsTheServices) {
  UsualUmask umask;
  test_support::TempDir folder;
  auto options = quick_options();

  const auto empty = folder / "empty";
  std::filesystem::create_directory(empty);
  ::chmod(empty.c_str(), 0755);
  options.data_dir = empty;
  // The temporary service is destroyed at the end of this statement, so the mode checked next is
  // what it leaves behind.
  LocalService(options).start();
  EXPECT_EQ(mode_of(empty), 0700u) << "an empty folder becomes the service's";

  const auto other = folder / "documents";
  folder.write("documents/notes.txt", "someone's notes");
  ::chmod(other.c_str(), 0755);
  options.data_dir = other;
  // The constructor itself must refuse, before start() is reached and before it has changed the
  // folder's mode or contents.
  EXPECT_THROW(LocalService{options}, std::runtime_error) << "a folder of other files is taken over";
  EXPECT_EQ(mode_of(other), 0755u);
  EXPECT_EQ(std::filesystem::directory_iterator(other)->path().filename(), "notes.txt") << "nothing is added";
}

TEST(DataFolderTest, KeysLiveUnderKeysAndAnEarlierFoldersKeysMoveThere) {
  test_support::TempDir folder;
  auto options = quick_options();
  options.data_dir = folder / "new";
  {
    // The inner scope ends the service before the folder is searched.
    LocalService service(options);
    service.start();
  }
  // Not recursive, so keys/ is skipped as a folder and its files are not read. The check on ca.key
  // after the loop shows that the searched text does occur in a stored key.
  for (const auto& entry : std::filesystem::directory_iterator(folder / "new")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find("PRIVATE KEY"), std::string::npos)
        << entry.path() << " beside ca.pem holds a key";
  }
  EXPECT_NE(read_file(folder / "new" / "keys" / "ca.key").find("PRIVATE KEY"), std::string::npos);

  // The earlier layout: the keys beside the certificates, named like them.
  const auto old = folder / "old";
  std::filesystem::create_directory(old);
  ::chmod(old.c_str(), 0700);
  // Made in memory, so the test knows the exact bytes that must turn up after the move.
  TlsIdentity identity = TlsIdentity::create();
  write_file_atomically(old / "ca.pem", identity.ca_certificate_pem);
  write_file_atomically(old / "ca-key.pem", identity.ca_key_pem, 0600);
  write_file_atomically(old / "server.pem", identity.server_certificate_pem);
  write_file_atomically(old / "server-key.pem", identity.server_key_pem, 0600);
  options.data_dir = old;
  LocalService service(options);
  service.start();
  EXPECT_EQ(service.ca_certificate_pem(), identity.ca_certificate_pem) << "clients keep trusting the same CA";
  // The keys must be moved, not copied: no private key may stay behind under its old name.
  EXPECT_FALSE(std::filesystem::exists(old / "ca-key.pem"));
  EXPECT_FALSE(std::filesystem::exists(old / "server-key.pem"));
  EXPECT_EQ(read_file(old / "keys" / "ca.key"), identity.ca_key_pem);
  EXPECT_EQ(read_file(old / "keys" / "server.key"), identity.server_key_pem);
  EXPECT_EQ(mode_of(old / "keys" / "ca.key"), 0600u);
  // A client that trusts the old CA completes a TLS handshake only if the moved server key still
  // fits its certificate.
  HttpsClient client(identity.ca_certificate_pem);
  EXPECT_EQ(client.request("GET", service.base_url() + "ping").status, 200);
}

TEST_F(PersistenceTest, WhatAKilledServiceLeftHalfWrittenIsRemovedAtStart) {
  json file = upload_file("0", "kept.txt", "kept content");
  const std::string sha1 = file["sha1"];
  const auto contents = folder.path() / "data" / "contents";
  client.reset();
  service->stop();
  // An upload cut off while it was staged, and a content of the earlier layout cut off before its rename.
  const auto staged = folder.write("data/contents/staging/upload-0123456789abcdef", "half an upl");
  // Lies beside the finished content and differs from it in name by ".tmp" alone, so the cleanup
  // must remove one and leave the other; the download at the end checks that.
  const auto cut = folder.write("data/contents/" + sha1.substr(0, 2) + "/" + sha1 + ".tmp", "kept cont");

  restart();

  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_EQ(client->request("GET", api("files/" + file["id"].get<std::string>() + "/content")).body, "kept content");
}

}  // namespace
}  // namespace quarn::local_service::testing
