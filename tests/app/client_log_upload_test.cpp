// The names of an uploaded log archive and the choice of this client's settings: what support
// finds on the service, and what never leaves the machine as a file name.
#include "app/client_log_upload.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop_utils/errors.h"

namespace quarn {
namespace {

std::tm march_5th() {
  std::tm time{};
  time.tm_year = 2024 - 1900;
  time.tm_mon = 2;
  time.tm_mday = 5;
  time.tm_hour = 14;
  time.tm_min = 7;
  time.tm_sec = 9;
  return time;
}

TEST(ClientLogMetadataTest, NamesFollowTheIdentityAndTheLocalTime) {
  struct Case {
    std::optional<std::string> login, user_id;
    std::string extension, user_info, hashed;
  };
  const Case cases[] = {
      {"  Alice@Example.COM ", "42", "zip", "alice@example.com-42", ""},
      {std::nullopt, std::nullopt, "zip", "None-None", "None-None"},
      {"", "  ", "..zip", "None-None", "None-None"},
      {std::nullopt, "7", " .txt", "None-7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_info);
    const ClientLogMetadata metadata(c.login, c.user_id, c.extension, march_5th());
    EXPECT_EQ(metadata.current_time(), "2024-03-05_14h_07m_09s");
    EXPECT_EQ(metadata.user_info(), c.user_info);
    const std::string hashed = metadata.hashed_user_info();
    if (c.hashed.empty()) {
      EXPECT_EQ(hashed.size(), 64u);
      EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef"), std::string::npos);
    } else {
      EXPECT_EQ(hashed, c.hashed);
    }
    const std::string extension = metadata.log_file_extension();
    EXPECT_TRUE(extension == "zip" || extension == "txt") << extension;
    EXPECT_EQ(metadata.file_name_unhashed_with_extension(), "U-" + c.user_info + "_2024-03-05_14h_07m_09s." + extension);
    EXPECT_EQ(metadata.log_file_name(), "U-" + hashed + "_2024-03-05_14h_07m_09s." + extension);
    EXPECT_EQ(metadata.json_file_name(), "U-" + hashed + "_2024-03-05_14h_07m_09s.json.txt");
  }
}

TEST(ClientLogMetadataTest, TheHashIsSha256OfTheUserInformation) {
  const ClientLogMetadata metadata("alice@example.com", "42", "zip", march_5th());
  // printf 'alice@example.com-42' | sha256sum
  EXPECT_EQ(metadata.hashed_user_info(), "ee284db7bfa85e7fa8e50838f8b1e9e00433ede6107b45f9ddb96a5bb6064802");
}

TEST(ClientLogMetadataTest, TheDescriptionLeavesOutWhatIsNotKnown) {
  const nlohmann::json known = ClientLogMetadata("Bob@Example.com", "9", "zip", march_5th()).to_json();
  EXPECT_EQ(known["login_email"], "bob@example.com");
  EXPECT_EQ(known["user_id"], "9");
  EXPECT_EQ(known["log_file_name"], known["file_name_hashed_with_extension"]);
  EXPECT_EQ(known.size(), 12u);

  const nlohmann::json unknown = ClientLogMetadata(std::nullopt, "9", "zip", march_5th()).to_json();
  EXPECT_FALSE(unknown.contains("login_email"));
  EXPECT_EQ(unknown["user_info"], "None-9");
}

TEST(ClientLogMetadataTest, ALoginNeverMakesTheLocalNameAPath) {
  const ClientLogMetadata slash("../../etc/evil\n@example.com", "1", "zip", march_5th());
  const std::string name = slash.file_name_unhashed_with_extension();
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  EXPECT_EQ(name.find('\n'), std::string::npos) << name;
  // The text itself stays as it was in the description.
  EXPECT_EQ(slash.user_info(), "../../etc/evil\n@example.com-1");

  const ClientLogMetadata long_login(std::string(400, 'a') + "@example.com", "1", "zip", march_5th());
  EXPECT_LE(long_login.file_name_unhashed_with_extension().size(), 255u);
  EXPECT_TRUE(long_login.file_name_unhashed_with_extension().ends_with("_2024-03-05_14h_07m_09s.zip"));
}

TEST(ClientSettingsTest, TheClientsOwnBlockWinsOverTheDefaults) {
  const nlohmann::json settings = {
      {"client_settings_v1",
       {{"default", {{"jwt_key_kid", "k1"}, {"jwt_assertion", {{"quarn_sub_type", "enterprise"}, {"sub", "5"}}}}},
        {"sync-client", {{"jwt_key_kid", "k2"}}},
        {"other", {{"jwt_key_kid", "k3"}}}}}};
  const nlohmann::json own = get_client_settings_v1_for_service(settings, "sync-client");
  EXPECT_EQ(own["jwt_key_kid"], "k2");
  EXPECT_EQ(own["jwt_assertion"]["sub"], "5");
  EXPECT_EQ(get_client_settings_v1_for_service(settings, "unknown")["jwt_key_kid"], "k1");

  for (const nlohmann::json& bad : {nlohmann::json::object(), nlohmann::json{{"client_settings_v1", {{"x", 1}}}},
                                    nlohmann::json::array()}) {
    EXPECT_THROW(get_client_settings_v1_for_service(bad, "sync-client"), ValueError) << bad.dump();
  }
}

}  // namespace
}  // namespace quarn
