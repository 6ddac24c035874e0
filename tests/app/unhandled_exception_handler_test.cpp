// The crash fingerprints, the exception chain, the crash hash and the callback guard, in-process
// (the reports themselves end the process: see the integration test).
#include "app/unhandled_exception_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <stdexcept>

#include "desktop_utils/errors.h"
#include "support/message_catalogue.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "util/localization_utils.h"

namespace quarn {
namespace {

// Exceptions named as the fingerprints name them (their class names carry no namespace).
struct TypeInitializationException : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ConfigurationErrorsException : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct UnauthorizedAccessException : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `outer` thrown while `inner` is handled: outer carries inner as its nested exception.
template <typename E>
std::exception_ptr wrap(const std::exception_ptr& inner, E outer) {
  if (!inner) return std::make_exception_ptr(outer);
  try {
    std::rethrow_exception(inner);
  } catch (...) {
    try {
      std::throw_with_nested(outer);
    } catch (...) {
      return std::current_exception();
    }
  }
  return nullptr;
}

// The chain of the first .NET fingerprint, with `extra` more inner exceptions below it.
std::exception_ptr corrupt_configuration_chain(const std::string& access_message, int extra = 0,
                                               bool with_type_initialization = true) {
  std::exception_ptr chain;
  for (int i = 0; i < extra; ++i) chain = wrap(chain, std::runtime_error("deeper"));
  chain = wrap(chain, UnauthorizedAccessException(access_message));
  chain = wrap(chain, ConfigurationErrorsException("inner configuration"));
  chain = wrap(chain, ConfigurationErrorsException("configuration"));
  if (with_type_initialization) chain = wrap(chain, TypeInitializationException("type initializer"));
  return chain;
}

TEST(CrashFingerprintTest, KnownSystemIssuesAreFoundByTheirWholeChain) {
  const std::string corrupt_title = "Quarn Sync must quit as your system appears to have a corrupt .NET framework.";
  const std::string corrupt_message = "Contact your system administrator for help. Additional information:";
  struct Case {
    std::string what;
    std::exception_ptr exception;
    std::optional<KnownSystemIssue> issue;
  };
  const std::vector<Case> cases = {
      {"the four exceptions of the first fingerprint, the access failure's message appended",
       corrupt_configuration_chain("Access to the path is denied."),
       KnownSystemIssue{"dotnet_configuration_corrupt_a", corrupt_message + "\n\nAccess to the path is denied.",
                        corrupt_title}},
      {"one more inner exception: an application fault", corrupt_configuration_chain("denied", 1), std::nullopt},
      {"the three of the second, an empty message shows nothing", corrupt_configuration_chain("", 0, false),
       KnownSystemIssue{"dotnet_configuration_corrupt_b", corrupt_message, corrupt_title}},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()),
       KnownSystemIssue{"out_of_memory_error",
                        "The Quarn Sync process does not have sufficient memory to run on your operating system.Try "
                        "closing unused applications to free up memory and restart Quarn Sync.",
                        "Quarn Sync must quit as your system has run out of memory."}},
      {"out of memory inside another failure: not the pattern", wrap(std::make_exception_ptr(std::bad_alloc()),
                                                                     std::runtime_error("while loading")),
       std::nullopt},
      {"the administrator's corrupt registry value",
       std::make_exception_ptr(TypeError("SyncRootFolder admin configured registry entry is corrupt")),
       KnownSystemIssue{"misconfigured_admin_sync_root_folder_locations",
                        "The registry key defining the Sync Root Folder location must be a single null terminated "
                        "string. Contact your system administrator for help.",
                        "Quarn Sync must quit due to a misconfiguration by your system administrator."}},
      {"another type error", std::make_exception_ptr(TypeError("InstallPath corrupt")), std::nullopt},
      {"the right message on another class", std::make_exception_ptr(
                                                 std::runtime_error("SyncRootFolder admin configured registry entry is corrupt")),
       std::nullopt},
      {"not a std::exception", std::make_exception_ptr(42), std::nullopt},
      {"no exception", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_known_system_issue(c.exception), c.issue);
  }
}

TEST(CrashFingerprintTest, TheFirstMatchingFingerprintWins) {
  const std::vector<CrashFingerprint> fingerprints = {
      {"first", {{"runtime_error", {{"message", "x"}}, "message"}}, "first {}", "t1"},
      {"second", {{"runtime_error", {}, std::nullopt}}, "second", "t2"},
  };
  EXPECT_EQ(find_known_system_issue(std::make_exception_ptr(std::runtime_error("x")), fingerprints),
            (KnownSystemIssue{"first", "first Quarn Sync\n\nx", "t1"}));
  EXPECT_EQ(find_known_system_issue(std::make_exception_ptr(std::runtime_error("y")), fingerprints),
            (KnownSystemIssue{"second", "second", "t2"}));
}

TEST(CrashFingerprintTest, TemplatesAreTranslatedBeforeTheNameIsFilledIn) {
  test_support::TempDir dir;
  test_support::write_message_catalogue(dir.path() / "xx" / "LC_MESSAGES" / "Quarn Sync.mo",
                                {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                                 {"{} must quit as your system has run out of memory.",
                                  "{} doit quitter : le système manque de mémoire."}});
  test_support::ScopedEnvironmentVariable all("LC_ALL", "C.UTF-8");
  test_support::ScopedEnvironmentVariable language("LANGUAGE", "xx");
  configure_localization(dir.path());
  const auto issue = find_known_system_issue(std::make_exception_ptr(std::bad_alloc()));
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->title, "Quarn Sync doit quitter : le système manque de mémoire.");
}

TEST(AllExceptionsTest, TheExceptionThenItsInnerExceptionsOutermostFirst) {
  const std::exception_ptr chain = corrupt_configuration_chain("denied");
  const std::vector<std::exception_ptr> all = all_exceptions(chain);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], chain);
  std::vector<std::string> messages;
  for (const auto& e : all) messages.push_back(exc_info_of(e).message);
  EXPECT_EQ(messages, (std::vector<std::string>{"type initializer", "configuration", "inner configuration", "denied"}));
  EXPECT_EQ(all_exceptions(std::make_exception_ptr(7)).size(), 1u);
  EXPECT_TRUE(all_exceptions(nullptr).empty());
}

TEST(ExceptionHashTest, SameKindAndPlaceHashAlikeWhateverTheMessage) {
  const std::string stack = "File \"/build/a/src/sync/x.cpp\", line 12, in f()\nFile \"src/y.cpp\", line 3, in g()";
  auto info = [&](std::exception_ptr e, std::string traceback) {
    ExcInfo i = exc_info_of(e);
    i.traceback = std::move(traceback);
    return i;
  };
  const std::string base = exception_hash(info(std::make_exception_ptr(std::runtime_error("user a")), stack));
  EXPECT_EQ(base.size(), 40u);
  EXPECT_EQ(exception_hash(info(std::make_exception_ptr(std::runtime_error("user b")), stack)), base);
  // Folders do not count; files and lines do.
  EXPECT_EQ(exception_hash(info(std::make_exception_ptr(std::runtime_error("x")),
                                "File \"/other/src/sync/x.cpp\", line 12, in f()\nFile \"y.cpp\", line 3, in g()")),
            base);
  EXPECT_NE(exception_hash(info(std::make_exception_ptr(std::runtime_error("x")),
                                "File \"src/sync/x.cpp\", line 13, in f()\nFile \"src/y.cpp\", line 3, in g()")),
            base);
  EXPECT_NE(exception_hash(info(std::make_exception_ptr(std::logic_error("user a")), stack)), base);
  // Inner exceptions count with their messages.
  EXPECT_NE(exception_hash(info(corrupt_configuration_chain("a"), stack)),
            exception_hash(info(corrupt_configuration_chain("b"), stack)));
}

TEST(CatchExceptionsTest, AGuardedCallbackTakesItsArgumentsAndGivesItsResult) {
  auto none = catch_exceptions<0>([] { return 1; });
  auto five = catch_exceptions<5>([](int a, int b, int c, int d, const std::string& e) {
    return std::to_string(a + b + c + d) + e;
  });
  EXPECT_EQ(none(), 1);
  EXPECT_EQ(five(1, 2, 3, 4, "!"), "10!");
  int calls = 0;
  auto count = catch_exceptions<1>([&calls](int by) { calls += by; });
  count(3);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace quarn
