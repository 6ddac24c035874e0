/*
 * Runs the Mailslot sender against a MailslotReceiver in the same process, or against no receiver
 * at all. The sender opens itself on the first post, retries through a wait function handed to its
 * constructor, and reports failures as MailslotError with a status and a description. The last
 * test checks the receiver's side: how names map to socket paths and who may own a name.
 */
#include "desktop_utils/mailslot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "os/mailslot.h"

namespace quarn {
namespace {

// A name that no other test process uses.
std::string unique_name(const std::string& what) {
  return "\\\\.\\mailslot\\quarn-test\\" + what + "-" + std::to_string(::getpid());
}

TEST(Mailslot, WithoutPeerFailsAfterFiveAttemptsWithDoesNotExist) {
  std::vector<std::chrono::duration<double>> waits;
  // The wait function only notes the requested delay, so the retries take no real time.
  Mailslot mailslot(unique_name("nobody"), [&](std::chrono::duration<double> d) { waits.push_back(d); });
  try {
    mailslot.open();
    FAIL() << "expected MailslotError";
  } catch (const MailslotError& e) {
    EXPECT_EQ(e.status(), Mailslot::MAILSLOT_DOES_NOT_EXIST_ERROR);
    EXPECT_EQ(e.description(), "Failed to open mailslot");
  }
  // Waits fall between attempts, not after the last one: five attempts give four waits.
  EXPECT_EQ(waits.size(), static_cast<std::size_t>(Mailslot::ALLOWED_OPEN_ATTEMPTS - 1));
  for (auto d : waits) EXPECT_EQ(d, Mailslot::MAILSLOT_RETRY_FREQUENCY_IN_SECONDS);
  EXPECT_FALSE(mailslot.is_open());
  // Posting while closed tries to open again, so it fails the same way as open().
  EXPECT_THROW(mailslot.post_message("x"), MailslotError);
}

TEST(Mailslot, WithPeerDeliversWholeMessages) {
  auto receiver = std::make_unique<os::MailslotReceiver>(unique_name("peer"));
  // The receiver already exists, so the first attempt must succeed; any wait fails the test.
  Mailslot mailslot(unique_name("peer"), [](std::chrono::duration<double>) { FAIL() << "no retry expected"; });
  mailslot.post_message("first");
  EXPECT_TRUE(mailslot.is_open());
  const std::string big(60000, 'm');
  mailslot.post_message("héllo wörld");
  mailslot.post_message(big);
  EXPECT_EQ(receiver->receive(std::chrono::seconds(5)), "first");
  EXPECT_EQ(receiver->receive(std::chrono::seconds(5)), "héllo wörld");
  EXPECT_EQ(receiver->receive(std::chrono::seconds(5)), big);
  // An empty queue gives nullopt once the timeout has passed, which keeps it distinct from an
  // empty message.
  EXPECT_EQ(receiver->receive(std::chrono::milliseconds(10)), std::nullopt);

  // The receiver goes away: the next message fails as "does not exist" and the handle is dropped.
  receiver.reset();
  try {
    mailslot.post_message("lost");
    FAIL() << "expected MailslotError";
  } catch (const MailslotError& e) {
    EXPECT_EQ(e.status(), Mailslot::MAILSLOT_DOES_NOT_EXIST_ERROR);
    EXPECT_EQ(e.description(), "Failed to write to mailslot");
  }
  EXPECT_FALSE(mailslot.is_open());
  // Closing a mailslot that has already dropped its handle is allowed.
  mailslot.close();
}

TEST(Mailslot, NamesStayInsideTheMailslotFolderAndReceiversAreExclusive) {
  const auto folder = os::mailslot_socket_path("x").parent_path();
  // Separators, dots and an empty name must all end up as one entry directly inside the folder, so
  // the parent path is compared.
  for (const char* name : {"..", "../../etc/passwd", "a/b\\c", "", ".hidden"}) {
    EXPECT_EQ(os::mailslot_socket_path(name).parent_path(), folder) << name;
  }
  os::MailslotReceiver first(unique_name("exclusive"));
  try {
    os::MailslotReceiver second(unique_name("exclusive"));
    FAIL() << "a second receiver must not take over the name";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
}

}  // namespace
}  // namespace quarn
