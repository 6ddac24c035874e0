#include "app/ca_cert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "local_service/local_service.h"
#include "os/os_error.h"
#include "platform/file_manager/file_manager.h"
#include "support/configuration_fixture.h"
#include "support/log_capture.h"
#include "support/machine_registry.h"
#include "support/ordinary_user.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "util/network/http_errors.h"
#include "util/network/quarn_session.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnvironmentVariable;

// PEM blocks that are no certificate of their own (the base64 is well formed).
const std::string kPrivateKeyBlock =
    "-----BEGIN PRIVATE KEY-----\nTm90IGEga2V5IGF0IGFsbA==\n-----END PRIVATE KEY-----\n";
const std::string kRevocationListBlock = "-----BEGIN X509 CRL-----\nTm90IGEgQ1JM\n-----END X509 CRL-----\n";
const std::string kTrustedCertificateBlock =
    "-----BEGIN TRUSTED CERTIFICATE-----\nVHJ1c3Qgc2V0dGluZ3M=\n-----END TRUSTED CERTIFICATE-----\n";
// Named a certificate, but its bytes are none.
const std::string kFalseCertificateBlock =
    "-----BEGIN CERTIFICATE-----\nTm8gREVSIGhlcmU=\n-----END CERTIFICATE-----\n";
// A certificate block that cannot be decoded at all.
const std::string kMalformedBlock = "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n";

class CACertTest : public test_support::ConfigurationTest {
 protected:
  CACertTest() {
    fs::create_directories(dir_ / "home");
    fs::create_directories(install_);
    registry_.set_vendor_values(R"("InstallPath": ")" + install_.string() + R"(")");
  }

  fs::path built() const { return dir_ / "home/.local/share/Quarn Sync/cacert.pem"; }
  fs::path bundle() const { return install_ / "cacert.pem"; }
  void write_bundle(const std::string& text) const { dir_.write("install/cacert.pem", text); }
  void write_system(const std::string& text) const { dir_.write("system.crt", text); }
  CACert make() const { return CACert(CACertOptions{.system_bundle_sys_path = dir_ / "system.crt"}); }
  static std::optional<std::string> bundle_variable() {
    const char* value = std::getenv(kCABundleVariable);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  test_support::TempDir dir_;
  fs::path install_ = dir_ / "install";
  ScopedEnvironmentVariable home_{"HOME", (dir_ / "home").string()};
  ScopedEnvironmentVariable data_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnvironmentVariable bundle_variable_{kCABundleVariable, std::nullopt};
  test_support::ScopedMachineRegistry registry_{dir_};

  const std::string bundled_ = test_support::make_ca_certificate_pem("Bundled CA", 1);
  const std::string first_anchor_ = test_support::make_ca_certificate_pem("First System CA", 2);
  const std::string second_anchor_ = test_support::make_ca_certificate_pem("Second System CA", 3);
};

TEST_F(CACertTest, TheBundleComesFirstThenTheSystemsCertificatesAlone) {
  struct Case {
    const char* what;
    std::string bundle;
    std::string expected_bundle_part;
  };
  std::string without_end = bundled_;
  without_end.pop_back();
  const std::vector<Case> cases = {
      {"a bundle ending in a newline", bundled_, bundled_},
      {"a bundle whose last line has no end", without_end, without_end + "\n"},
  };
  write_system("Text before any block\n" + first_anchor_ + kPrivateKeyBlock + kRevocationListBlock +
               kTrustedCertificateBlock + kFalseCertificateBlock + "a comment\n" + second_anchor_ + "trailing text\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bundle(c.bundle);
    test_support::LogCapture capture;
    EXPECT_EQ(make().install(), built().string());
    EXPECT_EQ(read_file(built()), c.expected_bundle_part + first_anchor_ + second_anchor_);
    EXPECT_TRUE(capture.contains("Installed ca cert sys path and status: " + bundle().string() + ", True."));
    EXPECT_FALSE(capture.contains("Exception when adding system configured CA certificates"));
    EXPECT_EQ(bundle_variable(), std::nullopt);
  }
  // Nobody else may write the file.
  struct stat st {};
  ASSERT_EQ(::stat(built().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
}

TEST_F(CACertTest, EveryStartRebuildsTheSameFile) {
  write_bundle(bundled_);
  write_system(first_anchor_ + second_anchor_);
  dir_.write("home/.local/share/Quarn Sync/cacert.pem", "a file of an earlier start\n");
  ASSERT_TRUE(make().install().has_value());
  const std::string first = read_file(built());
  ASSERT_TRUE(make().install().has_value());
  EXPECT_EQ(read_file(built()), first);
  EXPECT_EQ(first, bundled_ + first_anchor_ + second_anchor_);
  // No temporary file stays behind.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(built().parent_path())) entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{built()});
}

TEST_F(CACertTest, AFailureWithTheSystemsCertificatesKeepsWhatWasReadBefore) {
  struct Case {
    const char* what;
    std::optional<std::string> system;  // none: no such file
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no system bundle", std::nullopt, bundled_},
      {"a malformed block after the first anchor", first_anchor_ + kMalformedBlock + second_anchor_,
       bundled_ + first_anchor_},
  };
  write_bundle(bundled_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "system.crt");
    if (c.system) write_system(*c.system);
    test_support::LogCapture capture;
    EXPECT_EQ(make().install(), built().string());
    EXPECT_EQ(read_file(built()), c.expected);
    EXPECT_TRUE(capture.contains("Exception when adding system configured CA certificates: "));
  }
}

TEST_F(CACertTest, BypassWritesNothingAndPointsTheHttpClientAtItsDefaultBundle) {
  struct Case {
    const char* what;
    std::string registry;  // vendor values
    bool bundle_installed;
    bool system_configured;
  };
  const std::string install_path = R"("InstallPath": ")" + install_.string() + R"(")";
  const std::vector<Case> cases = {
      {"system_configured_ca_certs off", install_path, true, false},
      {"no bundle in the installation folder", install_path, false, true},
      {"no installation folder", R"("Other": "x")", true, true},
  };
  const std::string fallback = CACert::fallback_bundle_sys_path();
  write_system(first_anchor_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.set_vendor_values(c.registry);
    fs::remove(bundle());
    if (c.bundle_installed) write_bundle(bundled_);
    ScopedEnvironmentVariable reset(kCABundleVariable, std::nullopt);
    ScopedConfigurationOverride configured("system_configured_ca_certs", ConfigValue(c.system_configured));
    test_support::LogCapture capture;
    EXPECT_EQ(make().install(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir_ / "home/.local/share")) << "the application-data folder was touched";
    EXPECT_EQ(bundle_variable(), fallback);
    EXPECT_TRUE(capture.contains("Skipping ca cert install. This is expected for non-production code."));
    EXPECT_EQ(capture.contains("cacert not found with path: "), !fs::exists(fallback));
  }
}

TEST_F(CACertTest, PermissionDeniedOnTheCopyUsesTheInstalledBundleUnchanged) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    fs::path read_only;  // the folder nobody may write in
    std::optional<std::string> earlier;  // the built file of an earlier start
  };
  const fs::path data = built().parent_path();
  const std::vector<Case> cases = {
      {"a data folder we may not write in", data, "a file of an earlier start\n"},
      {"a data folder we may not make", data.parent_path(), std::nullopt},
  };
  write_bundle(bundled_);
  write_system(first_anchor_);
  fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::add);
  Configuration::get_shared_instance();  // made before the rights change
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.read_only);
    if (c.earlier) dir_.write("home/.local/share/Quarn Sync/cacert.pem", *c.earlier);
    fs::permissions(c.read_only, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(c.read_only.c_str(), kNobody, kNobody), 0);
    }
    test_support::LogCapture capture;
    std::optional<std::string> in_use;
    {
      const test_support::AsOrdinaryUser nobody(kNobody);
      in_use = make().install();
    }
    EXPECT_EQ(in_use, bundle().string());
    if (c.earlier) {
      EXPECT_EQ(read_file(built()), *c.earlier);
    } else {
      EXPECT_FALSE(fs::exists(data));
    }
    EXPECT_EQ(read_file(bundle()), bundled_);
    EXPECT_TRUE(capture.contains("Cannot copy CACERT file to " + built().string() +
                                 " (permission denied). Using existing file."));
    EXPECT_TRUE(capture.contains("Installed ca cert sys path and status: " + bundle().string() + ", False."));
    fs::permissions(c.read_only, fs::perms::owner_all, fs::perm_options::add);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(c.read_only.c_str(), 0, 0), 0);
    }
    fs::remove_all(data);
  }
}

TEST_F(CACertTest, OtherCopyFailuresAreRaised) {
  write_bundle(bundled_);
  write_system(first_anchor_);
  // A file where the application-data folder should be.
  dir_.write("home/.local/share/Quarn Sync", "not a folder");
  EXPECT_THROW(make().install(), os::OSError);
}

TEST_F(CACertTest, TheConfiguredSessionVerifiesTheServiceAgainstTheBuiltFile) {
  local_service::LocalService service;
  service.start();
  service.add_user("alice@example.com", "alice-pw", "Alice");
  const std::string token = service.issue_tokens("alice@example.com").access_token;
  SessionRequest request;
  request.url = service.api_url() + "users/me";
  request.headers = {{"Authorization", "Bearer " + token}};

  // Built from a bundle that holds the service's authority: trusted.
  write_bundle(service.ca_certificate_pem());
  write_system(first_anchor_);
  ASSERT_EQ(make().install(), built().string());
  {
    QuarnSession session;
    EXPECT_EQ(session.options().ca_file, built());
    EXPECT_TRUE(session.pins_ca_file());
    EXPECT_EQ(session.request(request).status, 200);
  }
  // The system's anchors come after the bundle and are trusted as well.
  write_bundle(bundled_);
  write_system(first_anchor_ + service.ca_certificate_pem());
  ASSERT_EQ(make().install(), built().string());
  {
    QuarnSession session;
    EXPECT_EQ(session.request(request).status, 200);
  }
  // Neither holds it: refused.
  write_system(first_anchor_);
  ASSERT_EQ(make().install(), built().string());
  {
    QuarnSession session;
    EXPECT_THROW(session.request(request), HttpSSLError);
  }
  service.stop();
}

}  // namespace
}  // namespace quarn
