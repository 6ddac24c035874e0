// The external UI channel against a fake UI process in the test (a SyncToUI server on the UI's
// pipe and a UIToSync client on this program's pipe, over the real named-pipe transport) and the
// loopback service over real HTTPS: search pages and their codes, open and show-in-shell with the
// path built from the service's ancestors, refused ids and names, metrics, network activity, the
// UI's launch, many search pages on one connection, and a quit that shuts the application down.
#include "ipc/sync_ui_ipc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/question_prefs.h"
#include "app/shutdown_action.h"
#include "app/sync_app.h"
#include "conf/configuration.h"
#include "ipc/channel_processor.h"
#include "ipc/fake_drive.h"
#include "ipc/generated/SyncUIThriftInterface_constants.h"
#include "ipc/ipc_test_support.h"
#include "oracle/oracle.h"
#include "quarnsdk/client.h"
#include "support/db_test_support.h"
#include "support/recording_app_metric_sink.h"
#include "support/scoped_environment_variable.h"
#include "support/sdk_loopback_fixture.h"
#include "sync/preferences_manager.h"
#include "util/app_metric_sink.h"

namespace quarn::ipc {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using Code = ui::SearchResultReturnCode;
using Shell = ui::ShellReturnCode;

// Runs the UI channel between a fake UI and a loopback service and checks what arrives at each
// end. A test sends calls as the UI over the program's pipe; the channel consults the known
// folders or the service and replies over the UI's pipe, where FakeUI records the pages and
// answers. Paths meant for the desktop end up in FakeShell. Replies arrive on other threads, so
// tests wait for a number of answers, or for the channel to be idle, before they look. The quit
// tests put the same channel inside a SyncApp and watch the application end.
const ui::SyncUIThriftInterfaceConstants& constants() { return ui::g_SyncUIThriftInterface_constants; }

// The UI process's side of SyncToUI: records what it is sent.
class FakeUI final : public ui::SyncToUIIf {
 public:
  // An answer is compared as a whole, so an expectation fails on a wrong id as well as on a wrong
  // code.
  struct Answer {
    std::string id;
    Shell::type code;
    bool operator==(const Answer&) const = default;
  };

  void onlineStatus(ui::OnlineStatus::type) override {}
  void networkStatus(ui::NetworkStatus::type) override {}
  bool searchResponse(const ui::SearchResults& results) override {
    add([&] { pages_.push_back(results); });
    return true;
  }
  void openResponse(const ui::ItemIdentifier& id, ui::ShellReturnCode::type code) override {
    add([&] { opens_.push_back({id.id, code}); });
  }
  void showInShellResponse(const ui::ItemIdentifier& id, ui::ShellReturnCode::type code) override {
    add([&] { shows_.push_back({id.id, code}); });
  }
  void problemItemsChanged() override {}
  void problemItemsResponse(const std::vector<ui::ProblemItem>&) override {}

  // The pages of the search `key` once there are `count` of them (or what there is after 20 s).
  std::vector<ui::SearchResults> pages_of(std::int32_t key, std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition counts pages of this key alone, so pages of another search do not end the
    // wait. On a timeout the shorter list is returned, and the caller's size check fails instead
    // of the test hanging.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return of_key(key).size() >= count; });
    return of_key(key);
  }
  // Does not wait, so the number is final only once the channel is idle.
  std::size_t page_count() {
    std::lock_guard lock(mutex_);
    return pages_.size();
  }
  // The count covers the answers since the test began, not new ones: after one open has been
  // answered, opens(2) waits for the second.
  std::vector<Answer> opens(std::size_t count) { return wait(opens_, count); }
  std::vector<Answer> shows(std::size_t count) { return wait(shows_, count); }

 private:
  template <typename F>
  void add(F&& change) {
    // The server's thread makes the change under the same lock the waiting test uses, so a wake-up
    // cannot be lost between the test's check and its wait.
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  // The caller must hold mutex_; this method reads pages_ without locking.
  std::vector<ui::SearchResults> of_key(std::int32_t key) const {
    std::vector<ui::SearchResults> out;
    for (const auto& page : pages_) {
      if (page.key == key) out.push_back(page);
    }
    return out;
  }
  // Takes a reference to a member but reads it only under the lock, and returns a copy that the
  // test can use while more answers arrive.
  std::vector<Answer> wait(const std::vector<Answer>& answers, std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() >= count; });
    return answers;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ui::SearchResults> pages_;
  std::vector<Answer> opens_;
  std::vector<Answer> shows_;
};

// What the channel opened and showed instead of the desktop.
class FakeShell {
 public:
  // The functions keep a pointer to this object, so it must outlive the channel that is given
  // them.
  UIShellActions actions() {
    return {.open = [this](const std::string& path) { add("open " + path); },
            .show_in_folder = [this](const std::string& path) { add("show " + path); }};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

ui::ItemIdentifier identifier(const std::string& id, ui::ItemType::type type,
                              std::optional<ui::FileSystem::type> file_system = ui::FileSystem::QUARN) {
  ui::ItemIdentifier result;
  result.__set_id(id);
  result.__set_type(type);
  // Without a value the field stays unset, which the receiver can tell from every file system
  // value.
  if (file_system) result.__set_fileSystem(*file_system);
  return result;
}

class SyncUIIPCTest : public test_support::SdkLoopbackTest {
 protected:
  void SetUp() override {
    // The base has to be set up first, since the service used on the next line comes from it.
    SdkLoopbackTest::SetUp();
    alice = service->user_id("alice@example.com");
    fs::create_directories(root);
  }
  void TearDown() override {
    // The channel goes first, because its remaining work may still call the service, the fake UI
    // and the lookup. The UI's server follows, and the service ends last.
    channel.reset();
    ui_server.reset();
    SdkLoopbackTest::TearDown();
  }

  // The channel over the engine's known folders, started; the UI is not launched.
  SyncUIIPC& start_channel(SyncUIIPCOptions options = {}) {
    // A launch needs both the flag and a program, so a test that names no executable starts no
    // process, whatever the default of the flag is.
    options.launch = options.launch && !options.executable.empty();
    // Clients are made with the fixture's token and network, so the channel's requests reach the
    // loopback service and show up in its log.
    options.make_client = [this] {
      auto auth = std::make_shared<quarnsdk::OAuth2>(quarnsdk::OAuth2::Options{
          .client_id = local_service::kDefaultClientId,
          .client_secret = local_service::kDefaultClientSecret,
          .access_token = token,
          .network = plain,
          .network_options = {}});
      return std::make_shared<quarnsdk::Client>(auth);
    };
    options.shell = shell.actions();
    // The channel may ask from its own threads while a test changes the map, hence the lock. An
    // unknown id gives nullopt, which makes the channel look for a known folder further up.
    LocalPathLookup lookup = [this](const QuarnNativeID& id) -> std::optional<std::string> {
      std::lock_guard lock(known_mutex_);
      auto found = known_.find(id);
      return found == known_.end() ? std::nullopt : std::optional(found->second);
    };
    // The six figures all differ, so a swapped field or direction shows up in the test. Anything
    // but UPLOADS gets the second set.
    NetworkActivityQuery activity = [](std::string_view type) -> std::tuple<std::size_t, std::int64_t, std::int64_t> {
      if (type == "UPLOADS") return {3, 3000, -1};
      return {7, 70000, 42};
    };
    channel = std::make_unique<SyncUIIPC>(lookup, activity, root, std::move(options));
    channel->start();
    return *channel;
  }
  // The type is part of the key, so a file and a folder with the same id are separate entries. The
  // path is relative to the sync folder.
  void know(const std::string& id, ItemType type, const std::string& relative) {
    std::lock_guard lock(known_mutex_);
    known_[QuarnNativeID(id, type)] = relative;
  }
  void forget_all() {
    std::lock_guard lock(known_mutex_);
    known_.clear();
  }
  // The fake UI's SyncToUI server, listening on the UI's pipe.
  void serve_ui() {
    // A test that leaves this call out has a UI that cannot be reached, since nobody listens on
    // its pipe.
    ui_server = test::pipe_channel(std::make_shared<SyncToUIChannelProcessor>(ui), constants().UIPipeName);
  }
  // A UIToSync client of the fake UI, connected to this program's pipe.
  std::unique_ptr<test::PipeClient<ui::UIToSyncClient>> connect() {
    // The channel must have been started before, or the client stays closed and the expectation
    // fails.
    auto client = std::make_unique<test::PipeClient<ui::UIToSyncClient>>(constants().SyncPipeName);
    EXPECT_TRUE(client->transport->isOpen());
    return client;
  }
  // `count` files named "<stem>-<n>.txt" in the root folder of the service.
  void files(const std::string& stem, int count) {
    for (int i = 0; i < count; ++i) service->upload_file(alice, 0, stem + "-" + std::to_string(i) + ".txt", "x");
  }
  // Counts from the start of the test, over all searches, so a test has to take its earlier ones
  // into account.
  std::size_t searches_sent() const { return logged("GET", "/2.0/search").size(); }

  test::PrivateRuntimeDir runtime_dir;
  fs::path root = dir.path() / "Quarn Sync";
  local_service::Id alice = 0;
  std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
  FakeShell shell;
  std::unique_ptr<test::ServedChannel> ui_server;
  std::unique_ptr<SyncUIIPC> channel;

 private:
  std::mutex known_mutex_;
  std::map<QuarnNativeID, std::string> known_;
};

TEST_F(SyncUIIPCTest, SearchResultsComeInPagesOfTenWithTheirCodes) {
  serve_ui();
  start_channel();
  files("full", 10);
  files("many", 25);
  auto sync = connect();

  struct Case {
    std::string terms;
    std::int32_t max_results;
    std::vector<std::pair<Code::type, std::size_t>> pages;  // code and number of results
  };
  // PARTIAL says that more pages follow, DONE marks the last one. With 25 matches and a limit of
  // 20, the second page is full and five matches remain, yet its code is DONE because the limit is
  // used up. A search without matches still sends one empty page.
  const std::vector<Case> cases = {
      {"full", 10, {{Code::DONE, 10}}},
      {"many", 30, {{Code::PARTIAL, 10}, {Code::PARTIAL, 10}, {Code::DONE, 5}}},
      // The limit is used in steps of ten: 25 asks for three pages.
      {"many", 25, {{Code::PARTIAL, 10}, {Code::PARTIAL, 10}, {Code::DONE, 5}}},
      {"many", 20, {{Code::PARTIAL, 10}, {Code::DONE, 10}}},
      {"nothing-matches", 50, {{Code::NO_RESULT, 0}}},
  };
  for (const Case& c : cases) {
    // The call returns the key at once; the pages arrive separately on the UI's pipe and are
    // matched by this key.
    const std::int32_t key = sync->client.search(c.terms, c.max_results);
    const auto pages = ui->pages_of(key, c.pages.size());
    ASSERT_EQ(pages.size(), c.pages.size()) << c.terms << " " << c.max_results;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].code, c.pages[i].first) << c.terms << " page " << i;
      EXPECT_EQ(pages[i].results.size(), c.pages[i].second) << c.terms << " page " << i;
    }
  }
  // The log is read only when no search is running, so a request too many would be counted too.
  ASSERT_TRUE(channel->wait_until_idle(Seconds(20)));
  // Each search asked the service for pages of ten at growing offsets, by name and content.
  for (const auto& request : logged("GET", "/2.0/search")) {
    EXPECT_NE(request.query_string.find("limit=10"), std::string::npos) << request.query_string;
    EXPECT_NE(request.query_string.find("file_content"), std::string::npos) << request.query_string;
  }
  // One request for each page, 10 in all; the search without matches has to ask once as well.
  EXPECT_EQ(searches_sent(), 1u + 3u + 3u + 2u + 1u);

  // A limit of 0 sends nothing; the keys count up.
  const std::size_t before = ui->page_count();
  const std::int32_t first = sync->client.search("many", 0);
  // Zero and negative limits still use up a key each, so the second key is one above the first.
  EXPECT_EQ(sync->client.search("many", -5), first + 1);
  ASSERT_TRUE(channel->wait_until_idle(Seconds(20)));
  EXPECT_EQ(ui->page_count(), before);
}

TEST_F(SyncUIIPCTest, AResultNamesTheItemAndItsKind) {
  serve_ui();
  start_channel();
  const std::string folder = service->create_folder(alice, 0, "budget archive")["id"];
  const std::string file = service->upload_file(alice, 0, "budget.txt", "numbers")["id"];
  auto sync = connect();
  const auto pages = ui->pages_of(sync->client.search("budget", 10), 1);
  ASSERT_EQ(pages.size(), 1u);
  std::map<std::string, std::pair<std::string, ui::ItemType::type>> found;
  // Results are looked up by id, so the test does not depend on the order in which the service
  // ranks them.
  for (const auto& result : pages[0].results) found[result.id.id] = {result.name, result.id.type};
  EXPECT_EQ(found[folder], std::pair(std::string("budget archive"), ui::ItemType::FOLDER));
  EXPECT_EQ(found[file], std::pair(std::string("budget.txt"), ui::ItemType::FILE));
  // The id comes without a file system. A UI that hands it back to open has to set the field,
  // since ids without it go unanswered.
  EXPECT_FALSE(pages[0].results[0].id.__isset.fileSystem);
}

TEST_F(SyncUIIPCTest, AServiceThatCannotBeReachedAnswersTheFirstPageWithErrOffline) {
  serve_ui();
  start_channel();
  files("offline", 3);
  auto sync = connect();
  // The upload and the connection come first: the files need a reachable service, and the pipe to
  // the channel is not affected by the outage.
  service->go_offline();
  const std::int32_t key = sync->client.search("offline", 30);
  const auto pages = ui->pages_of(key, 1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].code, Code::ERR_OFFLINE);
  EXPECT_TRUE(pages[0].results.empty());
  ASSERT_TRUE(channel->wait_until_idle(Seconds(30)));
  // pages_of returns all pages of the key and not just the number waited for, so a page after the
  // error would make this 2.
  EXPECT_EQ(ui->pages_of(key, 1).size(), 1u) << "no page after the error";

  // Refused by the service: ERR_OTHER.
  service->go_online();
  local_service::FaultRule refusal;
  refusal.method = "GET";
  refusal.path = "/2.0/search";
  // The service can be reached and answers with a failure, which has to be told apart from being
  // offline.
  refusal.status = 500;
  service->add_fault(refusal);
  const auto refused = ui->pages_of(sync->client.search("offline", 30), 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].code, Code::ERR_OTHER);
}

TEST_F(SyncUIIPCTest, WhenTheUIIsGoneASearchStopsAfterItsFirstPage) {
  start_channel();  // nobody serves the UI's pipe
  files("gone", 25);
  auto sync = connect();
  sync->client.search("gone", 30);
  ASSERT_TRUE(channel->wait_until_idle(Seconds(30)));
  // With 25 matches and a limit of 30, three requests would be due. The first page cannot be
  // delivered, so the other two are not sent.
  EXPECT_EQ(searches_sent(), 1u);

  // The UI comes (back): the next search connects and gets every page.
  serve_ui();
  // The earlier failure must not stick: a search connects to the UI's pipe anew when there is no
  // connection.
  const auto pages = ui->pages_of(sync->client.search("gone", 30), 3);
  EXPECT_EQ(pages.size(), 3u);
}

TEST_F(SyncUIIPCTest, OpenAndShowFindTheItemBelowItsNearestAncestorInTheSyncFolder) {
  serve_ui();
  start_channel();
  const std::string docs = service->create_folder(alice, 0, "Docs")["id"];
  const std::string year = service->create_folder(alice, std::stoll(docs), "2024")["id"];
  const std::string report = service->upload_file(alice, std::stoll(year), "report.txt", "numbers")["id"];
  // The service's root folder has the id 0 and is the top of each item's chain of ancestors.
  know("0", ItemType::FOLDER, "");
  know(docs, ItemType::FOLDER, "Docs here");  // the engine's name of the folder wins
  auto sync = connect();

  sync->client.open(identifier(report, ui::ItemType::FILE));
  // Waiting for each answer before the next call fixes the order of the lines that the shell
  // records.
  EXPECT_EQ(ui->opens(1), (std::vector<FakeUI::Answer>{{report, Shell::SUCCESS}}));
  sync->client.showInShell(identifier(report, ui::ItemType::FILE));
  EXPECT_EQ(ui->shows(1), (std::vector<FakeUI::Answer>{{report, Shell::SUCCESS}}));
  sync->client.showInShell(identifier(year, ui::ItemType::FOLDER));
  EXPECT_EQ(ui->shows(2).size(), 2u);
  // The service knows the chain Docs, 2024, report.txt. Docs is the nearest known ancestor, so its
  // local name "Docs here" replaces the service's name, and the names below it come from the
  // service. The lines are read right after the answers, so the channel must act before it
  // answers.
  EXPECT_EQ(shell.seen(), (std::vector<std::string>{"open " + (root / "Docs here/2024/report.txt").string(),
                                                    "show " + (root / "Docs here/2024/report.txt").string(),
                                                    "show " + (root / "Docs here/2024").string()}));

  // An item the engine knows itself is opened at its own path, without asking the service.
  const std::size_t asked = logged("GET", "/2.0/files/" + report).size();
  know(report, ItemType::FILE, "Docs here/2024/report (renamed).txt");
  sync->client.open(identifier(report, ui::ItemType::FILE));
  EXPECT_EQ(ui->opens(2).size(), 2u);
  EXPECT_EQ(shell.seen().back(), "open " + (root / "Docs here/2024/report (renamed).txt").string());
  // The number of requests for this file is unchanged, so the path came from the lookup alone.
  EXPECT_EQ(logged("GET", "/2.0/files/" + report).size(), asked);

  // No folder above the item is in the sync folder: ERR_OTHER, nothing opened.
  const std::string elsewhere = service->create_folder(alice, 0, "Elsewhere")["id"];
  const std::string lost = service->upload_file(alice, std::stoll(elsewhere), "lost.txt", "x")["id"];
  // This removes the root as well; otherwise the file would still be found below it.
  forget_all();
  const std::size_t opened = shell.seen().size();
  sync->client.open(identifier(lost, ui::ItemType::FILE));
  // Two opens were answered earlier in this test, so the third answer is the one for the lost
  // file.
  const auto answers = ui->opens(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2], (FakeUI::Answer{lost, Shell::ERR_OTHER}));
  EXPECT_EQ(shell.seen().size(), opened);
}

TEST_F(SyncUIIPCTest, IdsOfOtherFileSystemsGoUnansweredAndIdsThatAreNoServiceIdsAreRefused) {
  serve_ui();
  start_channel();
  const std::string file = service->upload_file(alice, 0, "a.txt", "x")["id"];
  know("0", ItemType::FOLDER, "");
  auto sync = connect();

  // This call and the next carry a real item's id but not the service's file system, so they must
  // cause neither an answer nor a shell action.
  sync->client.open(identifier(file, ui::ItemType::FILE, ui::FileSystem::LOCAL));
  sync->client.showInShell(identifier(file, ui::ItemType::FILE, std::nullopt));
  // These two are marked as the service's ids but are not of its form. They have to be refused
  // before they become part of a request path, where the dots could lead to another resource.
  sync->client.open(identifier("..", ui::ItemType::FOLDER));
  sync->client.showInShell(identifier("../../users/me", ui::ItemType::FILE));
  sync->client.open(identifier(file, ui::ItemType::FILE));
  sync->client.processId();  // every message before it has been handled
  ASSERT_TRUE(channel->wait_until_idle(Seconds(20)));

  auto opens = ui->opens(2);
  // The refusal and the lookup may finish in either order. Sorted by id, ".." comes first, because
  // a dot sorts before digits.
  std::sort(opens.begin(), opens.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // The channel is idle by now, so the list is complete, and an answer to the LOCAL id would
  // appear as a third entry.
  EXPECT_EQ(opens, (std::vector<FakeUI::Answer>{{"..", Shell::ERR_INVALID_ID}, {file, Shell::SUCCESS}}));
  EXPECT_EQ(ui->shows(1), (std::vector<FakeUI::Answer>{{"../../users/me", Shell::ERR_INVALID_ID}}));
  EXPECT_EQ(shell.seen(), (std::vector<std::string>{"open " + (root / "a.txt").string()}));
  EXPECT_TRUE(logged("GET", "/2.0/users/me").empty());
}

TEST_F(SyncUIIPCTest, ANameFromTheServiceThatWouldLeaveTheSyncFolderIsRefused) {
  serve_ui();
  start_channel();
  const std::string file = service->upload_file(alice, 0, "a.txt", "x")["id"];
  know("0", ItemType::FOLDER, "");
  // The service's answer names a folder ".." between the root and the item.
  local_service::FaultRule forged;
  forged.method = "GET";
  forged.path = "/2.0/files/" + file;
  // Both the open and the show below ask for this file, so the forged answer has to serve more
  // than one request.
  forged.times = -1;
  forged.status = 200;
  forged.content_type = "application/json";
  // Folder 0 is known, so the names below it would be joined to the sync folder as
  // "../etc/passwd", a path outside it.
  forged.body = nlohmann::json{{"type", "file"},
                               {"id", file},
                               {"name", "passwd"},
                               {"path_collection",
                                {{"total_count", 3},
                                 {"entries",
                                  {{{"type", "folder"}, {"id", "0"}, {"name", "All Files"}},
                                   {{"type", "folder"}, {"id", "901"}, {"name", ".."}},
                                   {{"type", "folder"}, {"id", "902"}, {"name", "etc"}}}}}}}
                    .dump();
  service->add_fault(forged);
  auto sync = connect();
  sync->client.open(identifier(file, ui::ItemType::FILE));
  sync->client.showInShell(identifier(file, ui::ItemType::FILE));
  EXPECT_EQ(ui->opens(1), (std::vector<FakeUI::Answer>{{file, Shell::ERR_OTHER}}));
  EXPECT_EQ(ui->shows(1), (std::vector<FakeUI::Answer>{{file, Shell::ERR_OTHER}}));
  // The refusal covers both actions: the UI gets an error for each, and no path reaches the shell.
  EXPECT_TRUE(shell.seen().empty());
}

TEST_F(SyncUIIPCTest, MetricsOfTheUIAreRecordedAsTimersAndCounters) {
  auto sink = std::make_shared<test_support::RecordingAppMetricSink>();
  // The sink is shared by the whole process, so it is set before any metric is sent and taken away
  // before the test reads it.
  set_app_metric_sink(sink);
  start_channel();
  auto sync = connect();
  sync->client.sendMetric("quarn_ui", "search_time", ui::MetricType::TIME, 420, {{"view", "main"}});
  sync->client.sendMetric("quarn_ui", "searches", ui::MetricType::COUNT, 3, {});
  sync->client.sendMetric("quarn_ui", "negative", ui::MetricType::COUNT, -4, {});
  // The oneways are handled in order before this call's answer.
  EXPECT_EQ(sync->client.processId(), ::getpid());
  set_app_metric_sink(nullptr);

  const auto metrics = sink->metrics();
  // Three metrics were sent and two recorded: the negative count is dropped without disturbing the
  // connection.
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].metric_type, "search_time");
  EXPECT_EQ(metrics[0].module, "quarn_ui");
  EXPECT_TRUE(metrics[0].is_timer);
  // A time is one event whose duration is kept as a value, so the count is 1 and 420 is found
  // under "value". A counter puts its number into the count itself, here 3.
  EXPECT_EQ(metrics[0].count, 1);
  EXPECT_EQ(metrics[0].key_values["value"], 420);
  EXPECT_EQ(metrics[0].extra_tags, (std::map<std::string, std::string>{{"view", "main"}}));
  EXPECT_EQ(metrics[1].metric_type, "searches");
  EXPECT_FALSE(metrics[1].is_timer);
  EXPECT_EQ(metrics[1].count, 3);
}

TEST_F(SyncUIIPCTest, NetworkActivityReportsMinusOneWhereNoTimeCanBeEstimated) {
  start_channel();
  auto sync = connect();
  ui::NetworkActivityInfo info;
  sync->client.networkActivity(info);
  EXPECT_EQ(info.uploadFilesRemaining, 3);
  EXPECT_EQ(info.uploadBytesRemaining, 3000);
  // The -1 of the query goes to the UI unchanged, as the mark for an unknown time.
  EXPECT_EQ(info.uploadTimeRemaining, -1);
  EXPECT_EQ(info.downloadFilesRemaining, 7);
  EXPECT_EQ(info.downloadBytesRemaining, 70000);
  EXPECT_EQ(info.downloadTimeRemaining, 42);
  // Methods without an operation are read and dropped; the connection goes on.
  sync->client.showInWebApp(identifier("1", ui::ItemType::FILE));
  sync->client.openWebApp();
  sync->client.problemItems(true);
  sync->client.showProblemItems();
  // Had one of the four calls left bytes unread or closed the connection, this one could not get
  // its answer.
  EXPECT_EQ(sync->client.processId(), ::getpid());
}

TEST_F(SyncUIIPCTest, TwoHundredSearchPagesOnOneConnectionDoNotJamTheChannel) {
  serve_ui();
  // A UI that takes longer than this to take a message or to answer counts as gone.
  start_channel({.ui_timeout = std::chrono::milliseconds(3000)});
  files("one", 1);
  auto sync = connect();
  for (int i = 0; i < 200; ++i) {
    const std::int32_t key = sync->client.search("one", 10);
    const auto pages = ui->pages_of(key, 1);
    // The assertion ends the test at the first missing page. Going on would cost up to 20 seconds
    // for each of the 200 rounds, more than an hour in all.
    ASSERT_EQ(pages.size(), 1u) << "page " << i;
    ASSERT_EQ(pages[0].code, Code::DONE) << "page " << i;
  }
  ASSERT_TRUE(channel->wait_until_idle(Seconds(20)));
  // Exactly one page for each search: a page sent twice would raise the number.
  EXPECT_EQ(ui->page_count(), 200u);
}

TEST_F(SyncUIIPCTest, TheUIIsLaunchedWithoutArgumentsAndWithoutThisProcesssDescriptors) {
  // A descriptor this process holds open without close-on-exec.
  const fs::path held = dir.path() / "held";
  // Without O_CLOEXEC a child inherits this descriptor across exec, so the launch itself has to
  // see to it that the UI does not get it.
  const int fd = ::open(held.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const fs::path report = dir.path() / "launched";
  const fs::path program = dir.path() / "fake-ui";
  {
    std::ofstream script(program);
    // The script looks up the descriptor's number among its own open files and reports it with the
    // number of its arguments. It writes to a temporary name and renames it, so the report is
    // complete as soon as it exists.
    script << "#!/bin/sh\n"
           << "if [ -e /proc/$$/fd/" << fd << " ]; then held=yes; else held=no; fi\n"
           << "echo \"$# $held\" > '" << report.string() << ".tmp'\n"
           << "mv '" << report.string() << ".tmp' '" << report.string() << "'\n";
  }
  // The script needs the execute permission, which a newly written file does not have.
  fs::permissions(program, fs::perms::owner_all);
  SyncUIIPC& started = start_channel({.launch = true, .executable = program.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
  std::ifstream in(report);
  std::string line;
  std::getline(in, line);
  // No arguments, and the descriptor was not open in the child.
  EXPECT_EQ(line, "0 no");
  EXPECT_TRUE(started.ui_pid().has_value());
  ::close(fd);

  // Without the launch flag nothing is started.
  channel.reset();
  // The same program is named again, so the flag is the one thing that keeps it from being
  // started.
  SyncUIIPC& quiet = start_channel({.launch = false, .executable = program.string()});
  EXPECT_FALSE(quiet.ui_pid().has_value());
}

TEST_F(SyncUIIPCTest, AStoppedChannelGivesItsPipeUp) {
  start_channel();
  const fs::path pipe = named_pipe_path(constants().SyncPipeName);
  EXPECT_TRUE(fs::exists(pipe));
  channel->stop();
  // The pipe may go a little after stop returns, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return !fs::exists(pipe); }));
  test::PipeClient<ui::UIToSyncClient> late(constants().SyncPipeName);
  // A client that comes too late sees a missing pipe, which leaves it closed without an exception.
  EXPECT_FALSE(late.transport->isOpen());
  // A second channel can take the pipe.
  channel.reset();
  start_channel();
  // An answer shows that the new channel serves the pipe under the same name.
  EXPECT_EQ(connect()->client.processId(), ::getpid());
}

// The application object with the real channel: a quit from the UI is its orderly shutdown.
class QuitTest : public ::testing::Test {
 protected:
  QuitTest() {
    // Home, data and configuration folders all point into a temporary folder, so the application's
    // files do not touch those of the user who runs the tests.
    for (const auto& [name, folder] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}}) {
      variables_.push_back(std::make_unique<test_support::ScopedEnvironmentVariable>(name, (home_.path() / folder).string()));
    }
  }
  // The destructor's body runs before the members go, so the databases are closed while the
  // temporary folder that holds them still exists.
  ~QuitTest() override { test_support::close_all_db_families(); }

  test_support::TempDir home_;
  std::vector<std::unique_ptr<test_support::ScopedEnvironmentVariable>> variables_;
  test::PrivateRuntimeDir runtime_dir_;
};

TEST_F(QuitTest, AQuitFromTheUIStopsTheChannelAndEndsTheProcessWithExitCodeZero) {
  ScopedConfigurationOverride enabled("ipc.enable_external_ui", ConfigValue(true));
  const fs::path pipe = named_pipe_path(constants().SyncPipeName);
  // These are declared before the application because its termination callback uses them by
  // reference; they are destroyed after it.
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::string> ends;  // guarded by mutex
  PlaceholderSyncAppDelegate delegate;
  auto question_prefs = std::make_shared<QuestionPrefs>(PreferencesManager::get_shared_instance());
  SyncAppParts parts;
  // The callback is made before the application exists, so it reaches it through this pointer,
  // which is set right after construction and before a quit can arrive.
  SyncApp* application = nullptr;
  // Replaces the real end of the process, which would take the test with it, and notes the action
  // instead.
  parts.terminate_process = [&](std::string_view action, const std::string&, const std::string&) {
    std::lock_guard lock(mutex);
    // By now the shutdown has stopped the channel.
    ends.push_back(std::string(action) + (application->ui_channel() ? " (channel not stopped)" : ""));
    ended.notify_all();
  };
  int channels = 0;
  // The application hands its quit function to whoever makes the channel. Passing it on in the
  // options is what links a quit from the UI to the shutdown.
  parts.ui_channel = [&](std::shared_ptr<SyncFrameworkController>, bool launch,
                         std::function<void()> quit) -> std::shared_ptr<UIChannel> {
    ++channels;
    SyncUIIPCOptions options;
    options.launch = false;  // (asked: `launch`) nothing to launch here
    EXPECT_TRUE(launch);
    options.quit = std::move(quit);
    // The test sends nothing but quit, so the channel needs neither a path lookup nor an activity
    // query.
    return std::make_shared<SyncUIIPC>(LocalPathLookup{}, NetworkActivityQuery{}, home_.path(), std::move(options));
  };
  SyncApp app(SyncOracle::get_shared_instance(), question_prefs, delegate, std::move(parts));
  application = &app;
  app.start_external_ui_channel(nullptr);
  ASSERT_EQ(channels, 1);
  ASSERT_NE(app.ui_channel(), nullptr);

  test::PipeClient<ui::UIToSyncClient> ui(constants().SyncPipeName);
  ASSERT_TRUE(ui.transport->isOpen());
  ui.client.quit();
  {
    std::unique_lock lock(mutex);
    // The shutdown runs on other threads than this one, so the test waits for its last step, with
    // a limit.
    ended.wait_for(lock, std::chrono::seconds(30), [&] { return !ends.empty(); });
    // One entry, without the note about the channel, shows that the process would end once and
    // that the channel was stopped before.
    EXPECT_EQ(ends, (std::vector<std::string>{std::string(ShutdownAction::NONE)}));
  }
  // The serving loop ends once the quit has been handled, and gives the pipe up.
  EXPECT_TRUE(eventually([&] { return !fs::exists(pipe); }));
}

TEST_F(QuitTest, TheChannelIsMadeOnlyWhileTheSwitchIsOn) {
  PlaceholderSyncAppDelegate delegate;
  auto question_prefs = std::make_shared<QuestionPrefs>(PreferencesManager::get_shared_instance());
  int channels = 0;
  SyncAppParts parts;
  parts.terminate_process = [](std::string_view, const std::string&, const std::string&) {};
  parts.ui_channel = [&](std::shared_ptr<SyncFrameworkController>, bool, std::function<void()>) -> std::shared_ptr<UIChannel> {
    ++channels;
    return std::make_shared<SyncUIIPC>(LocalPathLookup{}, NetworkActivityQuery{}, home_.path(),
                                       SyncUIIPCOptions{.launch = false});
  };
  SyncApp app(SyncOracle::get_shared_instance(), question_prefs, delegate, std::move(parts));
  // The factory must not even be called while the switch is off, hence the count of 0.
  app.start_external_ui_channel(nullptr);  // off by default
  EXPECT_EQ(channels, 0);
  EXPECT_EQ(app.ui_channel(), nullptr);
  ScopedConfigurationOverride enabled("ipc.enable_external_ui", ConfigValue(true));
  app.start_external_ui_channel(nullptr);
  app.start_external_ui_channel(nullptr);  // a later start of sync replaces the channel
  // Each start with the switch on makes a new channel, so the second start does not keep the first
  // one.
  EXPECT_EQ(channels, 2);
  {
    // A server is refused a pipe that a live one holds, so this works only if the first channel
    // gave the pipe up before the second took it.
    test::PipeClient<ui::UIToSyncClient> ui(constants().SyncPipeName);
    ASSERT_TRUE(ui.transport->isOpen());
    EXPECT_EQ(ui.client.processId(), ::getpid());
  }
  // The application's services (its telemetry sender among them) end with it.
  app.terminate(ShutdownAction::NONE);
}

}  // namespace
}  // namespace quarn::ipc
