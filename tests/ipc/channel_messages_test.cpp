// Every method of the four channel services, through the generated clients and our processors
// over the real stacks (framed TCP for the drive channel, named pipes for the UI channel): the
// arguments arrive as sent, results and declared exceptions come back, unset optional fields stay
// unset, binary content is not re-encoded.
#include <gtest/gtest.h>

#include <thrift/TToString.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "ipc/channel_processor.h"
#include "ipc/generated/SyncUIThriftInterface_constants.h"
#include "ipc/ipc_test_support.h"

namespace quarn::ipc {
namespace {

using ::apache::thrift::to_string;
using nodemetadata::NodeMetadata;
using test::CallLog;

// Every value follows from the two arguments, so a test can build an equal record later and
// compare: node(5, "e") has vpath "/e" and quarnId "q5". The fake's answers and the expectations
// both come from here, so a change to this function moves both sides together.
NodeMetadata node(int64_t inode_id, const std::string& name) {
  NodeMetadata n;
  n.name = name;
  n.vpath = "/" + name;
  n.type = nodemetadata::ItemType::FILE;
  n.inodeId = inode_id;
  n.parentId = 1;
  n.size = 1234;
  // The two timestamps differ by 100, so a mix-up of the fields on the way would break the
  // equality checks.
  n.createdAtTimestamp = 1700000000;
  n.modifiedAtTimestamp = 1700000100;
  n.quarnId = "q" + std::to_string(inode_id);
  n.isLocked = true;
  return n;
}

// The drive process's side, answering from fixed values and recording every call.
class FakeDrive final : public morvik::SyncToMorvikIf {
 public:
  // Filled on the serving thread and read by the test thread. The test must first have the answer
  // to a later two-way call, because a oneway call returns before its handler has run.
  CallLog calls;
  // Keeps the payload itself, as the log line has only its size. The next sendFileData replaces
  // it.
  std::string file_data;

  bool isReady() override { return true; }
  // The second name is UTF-8 for "fü", whose last letter takes two bytes, so non-ASCII text in a
  // list is covered too.
  void getMsyncedFolders(std::vector<std::string>& result) override { result = {"f1", "f\xc3\xbc"}; }
  void setSize(const std::string& vpath, int64_t size) override { calls.add(fmt::format("setSize {} {}", vpath, size)); }
  void setQuarnId(const std::string& vpath, const std::string& id) override {
    calls.add(fmt::format("setQuarnId {} {}", vpath, id));
  }
  void sendFileData(int64_t request_id, const std::string& data, int64_t offset) override {
    file_data = data;
    calls.add(fmt::format("sendFileData {} {} {}", request_id, data.size(), offset));
  }
  void reportDownloadError(const morvik::DownloadError& error) override {
    calls.add("reportDownloadError " + to_string(error));
  }
  void getOpenFileHandles(std::vector<morvik::OpenFileHandle>& result) override {
    morvik::OpenFileHandle handle;
    handle.applicationName = "editor";
    handle.vpath = "/a.txt";
    result = {handle};
  }
  void fetchFSSnapshot(morvik::FSSnapshot& result) override {
    result.streamPosition = 42;
    result.rootInodeId = 1;
    result.nodes = {node(2, "a"), node(3, "b")};
  }
  void reportFlesProcessed(int64_t position) override { calls.add(fmt::format("reportFlesProcessed {}", position)); }
  void reportUploadStarting(int64_t request_id, const std::string& vpath) override {
    calls.add(fmt::format("reportUploadStarting {} {}", request_id, vpath));
  }
  void reportUploadSucceeded(int64_t request_id, const std::string& vpath) override {
    calls.add(fmt::format("reportUploadSucceeded {} {}", request_id, vpath));
  }
  // Echoes the sent record with one change, the inode id 77. The test sends 0 and gets 77 back,
  // which tells the answer apart from its own argument.
  void createItem(NodeMetadata& result, const NodeMetadata& metadata, int64_t parent) override {
    calls.add(fmt::format("createItem {} {}", to_string(metadata), parent));
    result = metadata;
    result.inodeId = 77;
  }
  // Logs before it decides, so a failing call leaves its line too. 404 is the one id that throws;
  // 5 takes the plain void path.
  void deleteItem(int64_t inode_id) override {
    calls.add(fmt::format("deleteItem {}", inode_id));
    if (inode_id == 404) {
      morvik::FSOperationException error;
      // The setter assigns the code and also raises its __isset flag. Thrift writes an optional
      // field only when that flag is up, so a plain assignment is not the same thing.
      error.__set_errorCode(morvik::FSErrorCode::ITEM_DOESNT_EXIST);
      throw error;
    }
  }
  void editItem(NodeMetadata& result, int64_t inode_id, const NodeMetadata& metadata) override {
    calls.add(fmt::format("editItem {} {}", inode_id, to_string(metadata)));
    result = metadata;
  }
  // Logs all five arguments in the order of the signature. The test passes 5, 6, 7 and two
  // different names, so any two of them swapped on the way would change the line.
  void moveItem(NodeMetadata& result, int64_t inode_id, int64_t new_parent, int64_t old_parent,
                const std::string& new_name, const std::string& old_name) override {
    calls.add(fmt::format("moveItem {} {} {} {} {}", inode_id, new_parent, old_parent, new_name, old_name));
    result = node(inode_id, new_name);
  }
  // One method for both outcomes: true returns a record named "m", false throws the declared
  // exception. The call is logged in either case, so the test expects two lines from it.
  void setItemMutability(NodeMetadata& result, int64_t inode_id, bool is_mutable) override {
    calls.add(fmt::format("setItemMutability {} {}", inode_id, is_mutable));
    morvik::FSOperationException error;
    error.__set_errorCode(morvik::FSErrorCode::NOT_IMPLEMENTED);
    if (!is_mutable) throw error;
    result = node(inode_id, "m");
  }
};

// The closing check compares the whole log in order, so a call added here needs its line at the
// same place there. isReady, getMsyncedFolders, getOpenFileHandles and fetchFSSnapshot write no
// line and are checked by their results alone.
TEST(DriveChannelTest, EveryMethodOfTheDriveServiceTravels) {
  auto drive = std::make_shared<FakeDrive>();
  auto channel = test::tcp_channel(std::make_shared<SyncToMorvikChannelProcessor>(drive));
  test::TcpClient<morvik::SyncToMorvikClient> morvik(channel->server().get_port());
  auto& client = morvik.client;

  EXPECT_TRUE(client.isReady());
  std::vector<std::string> folders;
  client.getMsyncedFolders(folders);
  EXPECT_EQ(folders, (std::vector<std::string>{"f1", "f\xc3\xbc"}));

  // Five raw bytes and eleven of text make 16. The length has to be given because the third byte
  // is zero: built from the literal alone, the string would end there and hold two bytes.
  const std::string content("\xff\xfe\x00\x80\xc3 not UTF-8\n", 16);
  client.sendFileData(7, content, 4096);
  // This record leaves without field 2, yet the log shows reason=UNKNOWN, because the receiving
  // record keeps the default it was constructed with.
  morvik::DownloadError without_reason;
  without_reason.requestId = 7;
  without_reason.__isset.reason = false;  // the generated record counts its default as set
  client.reportDownloadError(without_reason);
  morvik::DownloadError with_reason;
  with_reason.requestId = 8;
  with_reason.__set_reason(morvik::DownloadErrorReason::PERMISSION);
  client.reportDownloadError(with_reason);
  client.setSize("/a", 5);
  client.setQuarnId("/a", "q5");
  client.reportFlesProcessed(99);
  client.reportUploadStarting(12, "/a.txt");
  client.reportUploadSucceeded(12, "/a.txt");

  std::vector<morvik::OpenFileHandle> handles;
  client.getOpenFileHandles(handles);
  // ASSERT rather than EXPECT: with a wrong count the test has to stop, since handles[0] of an
  // empty vector is undefined behaviour.
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].applicationName, "editor");
  EXPECT_EQ(handles[0].vpath, "/a.txt");

  morvik::FSSnapshot snapshot;
  client.fetchFSSnapshot(snapshot);
  EXPECT_EQ(snapshot.streamPosition, 42);
  EXPECT_EQ(snapshot.rootInodeId, 1);
  // Compares the records in order and by their fields, so a lost field or a changed order of the
  // nodes fails here.
  EXPECT_EQ(snapshot.nodes, (std::vector<NodeMetadata>{node(2, "a"), node(3, "b")}));

  NodeMetadata to_create = node(0, "new");
  // Clears the path that node() filled in. The expected log line is built from this same record,
  // so it also checks that an empty string arrives as an empty string.
  to_create.vpath = "";
  NodeMetadata created;
  client.createItem(created, to_create, 1);
  EXPECT_EQ(created.inodeId, 77);
  EXPECT_EQ(created.name, "new");

  client.deleteItem(5);  // the void reply returns
  // A try block and not EXPECT_THROW, because the content of the exception is checked as well.
  // ADD_FAILURE covers the case that the call returns normally, which would otherwise pass
  // unnoticed.
  try {
    client.deleteItem(404);
    ADD_FAILURE() << "deleteItem(404) returned";
  } catch (const morvik::FSOperationException& error) {
    EXPECT_TRUE(error.__isset.errorCode);
    EXPECT_EQ(error.errorCode, morvik::FSErrorCode::ITEM_DOESNT_EXIST);
    EXPECT_EQ(to_string(error), "FSOperationException(errorCode=ITEM_DOESNT_EXIST)");
  }

  NodeMetadata edited;
  client.editItem(edited, 5, node(5, "e"));
  EXPECT_EQ(edited, node(5, "e"));
  NodeMetadata moved;
  client.moveItem(moved, 5, 6, 7, "new name", "old name");
  EXPECT_EQ(moved, node(5, "new name"));
  NodeMetadata mutability;
  client.setItemMutability(mutability, 5, true);
  EXPECT_EQ(mutability, node(5, "m"));
  // The same method and inode id as above with only the flag changed, so the exception can come
  // from nothing but the false that was sent.
  EXPECT_THROW(client.setItemMutability(mutability, 5, false), morvik::FSOperationException);

  // One connection, one serving thread: every oneway was handled before the later calls' answers.
  EXPECT_EQ(drive->calls.lines(), (std::vector<std::string>{
                                      "sendFileData 7 16 4096",
                                      "reportDownloadError DownloadError(requestId=7, reason=UNKNOWN)",
                                      "reportDownloadError DownloadError(requestId=8, reason=PERMISSION)",
                                      "setSize /a 5",
                                      "setQuarnId /a q5",
                                      "reportFlesProcessed 99",
                                      "reportUploadStarting 12 /a.txt",
                                      "reportUploadSucceeded 12 /a.txt",
                                      "createItem " + to_string(to_create) + " 1",
                                      "deleteItem 5",
                                      "deleteItem 404",
                                      "editItem 5 " + to_string(node(5, "e")),
                                      "moveItem 5 6 7 new name old name",
                                      "setItemMutability 5 true",
                                      "setItemMutability 5 false",
                                  }));
  // Compares the bytes, the zero among them; the log line vouches only for the length 16 and the
  // offset.
  EXPECT_EQ(drive->file_data, content);
}

// Looks at the encoded bytes without any channel. The round trip above cannot tell a field left
// out from a field sent as UNKNOWN, since both read back as UNKNOWN; the size can.
TEST(DriveChannelTest, ADownloadErrorWithoutReasonIsSentWithoutItAndReadAsUnknown) {
  auto buffer = std::make_shared<::apache::thrift::transport::TMemoryBuffer>();
  ::apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  morvik::DownloadError sent;
  sent.requestId = 7;
  // With the flag left up, the enum would add a three-byte field header and a four-byte value, and
  // the size below would be 19 instead of 12.
  sent.__isset.reason = false;
  sent.write(&protocol);
  // Field 1 (type byte, id, 8-byte value) and the stop byte: no field 2.
  EXPECT_EQ(buffer->available_read(), 1u + 2u + 8u + 1u);

  // Reads the same buffer that was just written. With no field 2 in it, nothing overwrites the
  // reason that the fresh record starts with.
  morvik::DownloadError received;
  received.read(&protocol);
  EXPECT_EQ(received.requestId, 7);
  EXPECT_EQ(received.reason, morvik::DownloadErrorReason::UNKNOWN);
}

// This program's side of the drive channel, recording every call.
class RecordingSync final : public sync::MorvikToSyncIf {
 public:
  CallLog calls;

  void clientReady(int32_t port) override { calls.add(fmt::format("clientReady {}", port)); }
  // The log line says only which sides are set, for example "old=false new=true". The whole event
  // goes into the vector, where the test compares it with the one sent.
  void newEvent(const sync::FileLevelEvent& event) override {
    calls.add(fmt::format("newEvent {} old={} new={}", event.eventId, event.__isset.oldNode, event.__isset.newNode));
    events.push_back(event);
  }
  void fetchFolder(const std::string& id, int64_t weight) override { calls.add(fmt::format("fetchFolder {} {}", id, weight)); }
  void startFileDownload(int64_t request_id, const std::string& id) override {
    calls.add(fmt::format("startFileDownload {} {}", request_id, id));
  }
  // Inode 0 is answered with an empty string and any other id with "q" and its number, so 9 gives
  // "q9". The type is logged as its number: FOLDER is 1 and FILE is 0.
  void getQuarnId(std::string& result, int64_t inode_id, nodemetadata::ItemType::type type) override {
    calls.add(fmt::format("getQuarnId {} {}", inode_id, static_cast<int>(type)));
    result = inode_id == 0 ? "" : "q" + std::to_string(inode_id);
  }
  int32_t getSyncPid() override { return 4321; }

  std::vector<sync::FileLevelEvent> events;  // read after a later call has returned
};

// The calls that return a value come last on purpose. Their answers show that the earlier messages
// on this connection have been handled, and only then may the log and the events be read.
TEST(DriveChannelTest, EveryMethodOfThisProgramsDriveServiceTravels) {
  auto handler = std::make_shared<RecordingSync>();
  auto channel = test::tcp_channel(std::make_shared<MorvikToSyncChannelProcessor>(handler));
  test::TcpClient<sync::MorvikToSyncClient> drive(channel->server().get_port());
  auto& client = drive.client;

  client.clientReady(50123);
  sync::FileLevelEvent creation;
  creation.__set_eventId(10);
  // The old side is set although its inode id is 0. It has to arrive as set, with the zero kept,
  // and not be taken for a missing side; the "old=true" line and the check of oldNode.inodeId rest
  // on this.
  creation.__set_oldNode(node(0, "absent"));
  creation.__set_newNode(node(9, "created"));
  client.newEvent(creation);
  sync::FileLevelEvent partial;  // only the id and the new side
  partial.__set_eventId(11);
  partial.__set_newNode(node(9, "created"));
  client.newEvent(partial);
  client.fetchFolder("folder1", 3);
  client.startFileDownload(31, "file1");
  std::string id;
  client.getQuarnId(id, 9, nodemetadata::ItemType::FOLDER);
  EXPECT_EQ(id, "q9");
  // An empty string is still a result. id holds "q9" from the call before, so the empty value must
  // have come from the reply, whereas a reply with no result at all would throw.
  client.getQuarnId(id, 0, nodemetadata::ItemType::FILE);
  EXPECT_EQ(id, "");
  EXPECT_EQ(client.getSyncPid(), 4321);

  EXPECT_EQ(handler->calls.lines(), (std::vector<std::string>{
                                        "clientReady 50123",
                                        "newEvent 10 old=true new=true",
                                        "newEvent 11 old=false new=true",
                                        "fetchFolder folder1 3",
                                        "startFileDownload 31 file1",
                                        "getQuarnId 9 1",
                                        "getQuarnId 0 0",
                                    }));
  ASSERT_EQ(handler->events.size(), 2u);
  EXPECT_EQ(handler->events[0], creation);
  EXPECT_EQ(handler->events[0].oldNode.inodeId, 0);
  EXPECT_EQ(handler->events[1], partial);
}

// The expected values are written out as literals so that a changed constant fails here. Two
// processes meet on a pipe only if both use the same name, so a change on one side alone would
// part them.
TEST(UIChannelTest, TheConstantsAreThePipeNames) {
  const auto& constants = ui::g_SyncUIThriftInterface_constants;
  EXPECT_EQ(constants.SyncPipeName, "{A29235D8-3901-4106-A4BA-55DB54F97B90}");
  EXPECT_EQ(constants.UIPipeName, "{BF4752D5-E245-4D52-A791-7E35454E5EF7}");
  EXPECT_EQ(constants.MacPipesPath, "~/Library/Application Support/Quarn/Quarn");
  EXPECT_EQ(constants.InvalidSearchKey, -1);
}

// Uses the setters so that the __isset flags of all three fields are up and the fields are sent.
// The test of the engine service also sends an identifier with only its id set, to cover the
// opposite case.
ui::ItemIdentifier item(const std::string& id) {
  ui::ItemIdentifier identifier;
  identifier.__set_id(id);
  identifier.__set_type(ui::ItemType::MAC_PACKAGE);
  identifier.__set_fileSystem(ui::FileSystem::QUARN);
  return identifier;
}

// Answers with fixed values and logs the rest. processId and networkActivity write no log line, so
// the test checks them by what they return.
class RecordingEngine final : public ui::UIToSyncIf {
 public:
  CallLog calls;

  void quit() override { calls.add("quit"); }
  int32_t processId() override { return 1234; }
  void networkActivity(ui::NetworkActivityInfo& result) override {
    result.__set_uploadFilesRemaining(2);
    // Larger than 32 bits can hold: cut down to 32 bits it would arrive as 705032704.
    result.__set_uploadBytesRemaining(5000000000);
    // A negative value, so that the sign is checked on the way back too.
    result.__set_uploadTimeRemaining(-1);
    result.__set_downloadFilesRemaining(0);
    result.__set_downloadBytesRemaining(0);
    result.__set_downloadTimeRemaining(-1);
  }
  int32_t search(const std::string& terms, int32_t max_results) override {
    calls.add(fmt::format("search {} {}", terms, max_results));
    return 17;
  }
  void open(const ui::ItemIdentifier& id) override { calls.add("open " + to_string(id)); }
  void showInShell(const ui::ItemIdentifier& id) override { calls.add("showInShell " + to_string(id)); }
  void showInWebApp(const ui::ItemIdentifier& id) override { calls.add("showInWebApp " + to_string(id)); }
  void openWebApp() override { calls.add("openWebApp"); }
  void sendMetric(const std::string& module, const std::string& metric, ui::MetricType::type type, int64_t value,
                  const std::map<std::string, std::string>& pairs) override {
    std::string text = fmt::format("sendMetric {} {} {} {}", module, metric, static_cast<int>(type), value);
    // std::map iterates in key order, so the line is the same whatever order the sender listed the
    // pairs in: " a=1" comes before " b=é".
    for (const auto& [key, pair_value] : pairs) text += fmt::format(" {}={}", key, pair_value);
    calls.add(text);
  }
  void problemItems(bool include) override { calls.add(fmt::format("problemItems {}", include)); }
  void showProblemItems() override { calls.add("showProblemItems"); }
};

TEST(UIChannelTest, EveryMethodOfTheEngineServiceTravelsOverTheNamedPipe) {
  // Declared first so that it is destroyed last, after the client and the channel that are created
  // below it.
  test::PrivateRuntimeDir runtime_dir;
  auto engine = std::make_shared<RecordingEngine>();
  auto channel = test::pipe_channel(std::make_shared<UIToSyncChannelProcessor>(engine), "{engine}");
  // Must be the name the channel was given above, otherwise the client finds no server. The check
  // that follows stops the test at once if the connection was not made.
  test::PipeClient<ui::UIToSyncClient> ui("{engine}");
  ASSERT_TRUE(ui.transport->isOpen());
  auto& client = ui.client;

  EXPECT_EQ(client.processId(), 1234);
  ui::NetworkActivityInfo activity;
  client.networkActivity(activity);
  EXPECT_EQ(activity.uploadBytesRemaining, 5000000000);
  EXPECT_EQ(activity.uploadTimeRemaining, -1);
  EXPECT_EQ(activity.downloadTimeRemaining, -1);
  ui::ItemIdentifier only_id;  // type and file system unset: not sent, not read
  only_id.__set_id("x");
  client.open(only_id);
  client.showInShell(item("q1"));
  client.showInWebApp(item("q2"));
  client.openWebApp();
  // TIME is logged as 1, and the value of "b" is the two UTF-8 bytes of "é", which must come
  // through unchanged inside a map.
  client.sendMetric("ui", "clicks", ui::MetricType::TIME, 250, {{"a", "1"}, {"b", "\xc3\xa9"}});
  client.problemItems(true);
  client.showProblemItems();
  // The handler only logs this, so the channel stays up and the search after it can still be
  // answered.
  client.quit();
  // Kept last because it waits for its answer. Messages of one connection are handled in order, so
  // once 17 is back the lines of all the calls above are in the log.
  EXPECT_EQ(client.search("report 2024", 50), 17);

  EXPECT_EQ(engine->calls.lines(), (std::vector<std::string>{
                                       "open ItemIdentifier(id=x, type=<null>, fileSystem=<null>)",
                                       "showInShell " + to_string(item("q1")),
                                       "showInWebApp " + to_string(item("q2")),
                                       "openWebApp",
                                       "sendMetric ui clicks 1 250 a=1 b=\xc3\xa9",
                                       "problemItems true",
                                       "showProblemItems",
                                       "quit",
                                       "search report 2024 50",
                                   }));
}

// searchResponse is the only method here with a return value, which makes it the call the test can
// wait on before it reads the log and the stored items.
class RecordingUI final : public ui::SyncToUIIf {
 public:
  CallLog calls;

  void onlineStatus(ui::OnlineStatus::type status) override { calls.add(fmt::format("onlineStatus {}", static_cast<int>(status))); }
  void networkStatus(ui::NetworkStatus::type status) override {
    calls.add(fmt::format("networkStatus {}", static_cast<int>(status)));
  }
  bool searchResponse(const ui::SearchResults& results) override {
    calls.add("searchResponse " + to_string(results));
    return true;
  }
  void openResponse(const ui::ItemIdentifier& id, ui::ShellReturnCode::type code) override {
    calls.add(fmt::format("openResponse {} {}", to_string(id), static_cast<int>(code)));
  }
  void showInShellResponse(const ui::ItemIdentifier& id, ui::ShellReturnCode::type code) override {
    calls.add(fmt::format("showInShellResponse {} {}", to_string(id), static_cast<int>(code)));
  }
  void problemItemsChanged() override { calls.add("problemItemsChanged"); }
  // Logs the count only and stores the items, so that the test can compare the nested records
  // themselves.
  void problemItemsResponse(const std::vector<ui::ProblemItem>& items) override {
    calls.add(fmt::format("problemItemsResponse {}", items.size()));
    problem_items = items;
  }

  // Replaced by each problemItemsResponse; the test reads it after searchResponse has returned.
  std::vector<ui::ProblemItem> problem_items;
};

TEST(UIChannelTest, EveryMethodOfTheUIServiceTravelsOverTheNamedPipe) {
  test::PrivateRuntimeDir runtime_dir;
  auto ui_process = std::make_shared<RecordingUI>();
  auto channel = test::pipe_channel(std::make_shared<SyncToUIChannelProcessor>(ui_process), "{ui}");
  test::PipeClient<ui::SyncToUIClient> engine("{ui}");
  ASSERT_TRUE(engine.transport->isOpen());
  auto& client = engine.client;

  client.onlineStatus(ui::OnlineStatus::OFFLINE);
  client.networkStatus(ui::NetworkStatus::BUSY);
  client.openResponse(item("q1"), ui::ShellReturnCode::ERR_INVALID_ID);
  client.showInShellResponse(item("q2"), ui::ShellReturnCode::SUCCESS);
  client.problemItemsChanged();
  ui::ProblemItem problem;
  // Used twice, inside the problem item and inside the search results, so the same nested record
  // is checked within two different parents.
  ui::ItemInfo info;
  info.__set_id(item("q3"));
  info.__set_name("report.docx");
  info.__set_parentId("p1");
  info.__set_parentName("Reports");
  problem.__set_item(info);
  problem.__set_reasons({ui::ProblemItemReason::ITEM_LOCKED, ui::ProblemItemReason::WEB_ONLY_DOCUMENT});
  client.problemItemsResponse({problem});
  ui::SearchResults results;
  results.__set_key(17);
  results.__set_code(ui::SearchResultReturnCode::PARTIAL);
  results.__set_results({info});
  // Stays the last call: its answer shows that the calls before it have been handled.
  EXPECT_TRUE(client.searchResponse(results));

  // Enum arguments appear as numbers: OFFLINE and BUSY are both 1, ERR_INVALID_ID is 2 and SUCCESS
  // is 0. The search results are logged as text, where the nested identifier shows as well.
  EXPECT_EQ(ui_process->calls.lines(), (std::vector<std::string>{
                                           "onlineStatus 1",
                                           "networkStatus 1",
                                           "openResponse " + to_string(item("q1")) + " 2",
                                           "showInShellResponse " + to_string(item("q2")) + " 0",
                                           "problemItemsChanged",
                                           "problemItemsResponse 1",
                                           "searchResponse " + to_string(results),
                                       }));
  ASSERT_EQ(ui_process->problem_items.size(), 1u);
  EXPECT_EQ(ui_process->problem_items[0], problem);
}

}  // namespace
}  // namespace quarn::ipc
