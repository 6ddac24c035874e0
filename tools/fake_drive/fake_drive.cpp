// quarn-fake-drive --ipc-sender-port N --ipc-token-fd FD
//
// A stand-in for the Morvik drive process. Its folder is named by the environment variable
// QUARN_FAKE_DRIVE_DIR:
//   record      every message it was sent and every event of its life, one line each:
//               "launched <pid>", "sendFileData <request> <offset> <length>",
//               "reportDownloadError <request> <reason|unset>" ("unset": no reason on the wire),
//               "<method> <arguments>", and
//               "quarnId <inode> <type> <answer|->" for the answers of getQuarnId commands
//   files/<request>  the content received for a download request, written at its offsets
//   pending     the downloads asked for and not yet complete ("<request> <quarn id> <size>"),
//               kept across launches
//   commands/   command files, run in name order and removed (write elsewhere, then rename in):
//     event <event id> <old inode> <new inode> <name>   newEvent (inode 0: the absent side)
//     fetch <quarn id|-> <weight>                      fetchFolder ("-": the empty id)
//     download <request> <quarn id> <size>              startFileDownload
//     getquarnid <inode> <FILE|FOLDER>                   getQuarnId, the answer recorded
//     ready <port>                                       clientReady once more
//     rerequest                                          startFileDownload again for every pending
//                                                        download (as an application still waiting
//                                                        on a file would, after a relaunch)
//     stall                                              stops taking messages (never answers)
//     die                                                ends at once (SIGKILL)
//     die-after-bytes <n>                                ends once n content bytes arrived
//     fail <method> <code|none>                          the next call of the item operation <method>
//                                                        raises FSOperationException (none: no code)
//     die-on <method>                                    the next call of <method> ends the drive at
//                                                        once, before it answers (SIGKILL)
//     edit-answer <inode> <created>                      the next editItem answers with this inode
//                                                        and creation time (an atomic save)
//     fle <event id> <old node> <new node>               newEvent with whole nodes; a node is "-" (none)
//                                                        or "<inode>:<parent>:<FILE|FOLDER>:<size>:
//                                                        <created>:<modified>:<vpath>" ("%20" for
//                                                        a blank)
// The file snapshot in the folder, when present, is what fetchFSSnapshot answers: a first line
// "root <inode>", then one node a line, "<inode> <parent> <FILE|FOLDER> <size> <created> <modified>
// <vpath> <name>" (the name last: it may hold blanks; "%20" for a blank in the path); an inode or
// parent written "@<path>" is the inode of that path when the snapshot is read.
// Item operations are recorded with their fields: "createItem name=<n> parent=<p> type=<t>
// size=<s> created=<c> modified=<m> quarnId=<q> locked=<0|1> vpath=<v> inode=<i>", "editItem
// <inode> ..." with the same fields.
// The file no-ready in the folder keeps the drive from calling clientReady; the file msynced (one
// quarn id a line) holds what getMsyncedFolders answers (nothing without it).
// It ends when its connection to the program breaks, and when the program that started it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel_processor.h"
#include "ipc/client_socket_transport.h"
#include "ipc/connection_token.h"
#include "ipc/simple_listening_server.h"
#include "ipc/tcp_channel.h"

namespace fs = std::filesystem;
using namespace quarn::ipc;

namespace {

fs::path g_dir;
std::mutex g_mutex;  // guards the record, the pending list and the counters below
std::int64_t g_bytes_received = 0;
std::int64_t g_die_after_bytes = -1;
std::atomic<bool> g_stalled{false};
std::map<std::string, std::string> g_failures;   // guarded by g_mutex: method -> code or "none"
std::set<std::string> g_deaths;                  // guarded by g_mutex: methods that end the drive
std::optional<std::pair<std::int64_t, std::int64_t>> g_edit_answer;  // guarded by g_mutex

void record(const std::string& line) {
  std::lock_guard lock(g_mutex);
  const std::string text = line + "\n";
  const int fd = ::open((g_dir / "record").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

struct Pending {
  std::int64_t request;
  std::string quarn_id;
  std::int64_t size;
};

std::vector<Pending> read_pending_locked() {
  std::vector<Pending> found;
  std::ifstream in(g_dir / "pending");
  Pending p;
  while (in >> p.request >> p.quarn_id >> p.size) found.push_back(p);
  return found;
}

void write_pending_locked(const std::vector<Pending>& pending) {
  const fs::path temporary = g_dir / "pending.tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& p : pending) out << p.request << ' ' << p.quarn_id << ' ' << p.size << '\n';
  }
  fs::rename(temporary, g_dir / "pending");
}

void forget_pending(std::int64_t request) {
  std::lock_guard lock(g_mutex);
  auto pending = read_pending_locked();
  std::erase_if(pending, [&](const Pending& p) { return p.request == request; });
  write_pending_locked(pending);
}

void stall_if_told() {
  while (g_stalled.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Raises the failure or ends the drive as the commands asked for this method.
void act_as_told(const std::string& method) {
  std::optional<std::string> code;
  bool die = false;
  {
    std::lock_guard lock(g_mutex);
    if (auto found = g_failures.find(method); found != g_failures.end()) {
      code = found->second;
      g_failures.erase(found);
    }
    die = g_deaths.erase(method) > 0;
  }
  if (die) {
    record("dying in " + method);
    ::kill(::getpid(), SIGKILL);
  }
  if (code) {
    morvik::FSOperationException refusal;
    if (*code != "none") refusal.__set_errorCode(static_cast<morvik::FSErrorCode::type>(std::stoi(*code)));
    record(method + " refused " + *code);
    throw refusal;
  }
}

std::string type_text(nodemetadata::ItemType::type type) {
  return type == nodemetadata::ItemType::FILE ? "FILE" : "FOLDER";
}

std::string fields_text(const nodemetadata::NodeMetadata& n) {
  return "name=" + n.name + " parent=" + std::to_string(n.parentId) + " type=" + type_text(n.type) +
         " size=" + std::to_string(n.size) + " created=" + std::to_string(n.createdAtTimestamp) +
         " modified=" + std::to_string(n.modifiedAtTimestamp) + " quarnId=" + n.quarnId +
         " locked=" + (n.isLocked ? "1" : "0") + " vpath=" + n.vpath + " inode=" + std::to_string(n.inodeId);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// "%20" stands for a blank in the paths of commands and of the snapshot file.
std::string with_blanks(std::string text) {
  for (std::size_t at = text.find("%20"); at != std::string::npos; at = text.find("%20", at + 1)) {
    text.replace(at, 3, " ");
  }
  return text;
}

// An inode of the snapshot file: a number, or "@<path>" for the inode of that path when the snapshot
// is read (0 when it does not exist); "%20" for a blank in the path.
std::int64_t inode_field(const std::string& text) {
  if (text.empty() || text[0] != '@') return std::stoll(text);
  struct stat st {};
  if (::stat(with_blanks(text.substr(1)).c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_ino);
}

// A node of a "fle" command, or none for "-".
std::optional<nodemetadata::NodeMetadata> parse_node(const std::string& text) {
  if (text == "-") return std::nullopt;
  const std::vector<std::string> parts = split(text, ':');
  if (parts.size() != 7) throw std::runtime_error("bad node " + text);
  nodemetadata::NodeMetadata n;
  n.__set_inodeId(std::stoll(parts[0]));
  n.__set_parentId(std::stoll(parts[1]));
  n.__set_type(parts[2] == "FILE" ? nodemetadata::ItemType::FILE : nodemetadata::ItemType::FOLDER);
  n.__set_size(std::stoll(parts[3]));
  n.__set_createdAtTimestamp(std::stoll(parts[4]));
  n.__set_modifiedAtTimestamp(std::stoll(parts[5]));
  const std::string vpath = with_blanks(parts[6]);
  n.__set_vpath(vpath);
  const auto slash = vpath.rfind('/');
  n.__set_name(slash == std::string::npos ? vpath : vpath.substr(slash + 1));
  return n;
}

nodemetadata::NodeMetadata node(std::int64_t inode, const std::string& name) {
  nodemetadata::NodeMetadata n;
  n.name = name;
  n.inodeId = inode;
  n.type = nodemetadata::ItemType::FILE;
  return n;
}

// Whether the message being read carried field 2 of its struct argument (a DownloadError's
// reason). The generated reader counts a field with a default as set, so only the wire tells
// whether the program left the reason out. Set on the thread that reads and then handles.
thread_local bool t_argument_field_2_on_wire = false;

class FieldWatchingProtocol final : public ::apache::thrift::protocol::TProtocolDecorator {
 public:
  using TProtocolDecorator::TProtocolDecorator;

  uint32_t readMessageBegin_virt(std::string& name, ::apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override {
    t_argument_field_2_on_wire = false;
    depth_ = 0;
    return TProtocolDecorator::readMessageBegin_virt(name, type, seqid);
  }
  uint32_t readStructBegin_virt(std::string& name) override {
    ++depth_;
    return TProtocolDecorator::readStructBegin_virt(name);
  }
  uint32_t readStructEnd_virt() override {
    --depth_;
    return TProtocolDecorator::readStructEnd_virt();
  }
  uint32_t readFieldBegin_virt(std::string& name, ::apache::thrift::protocol::TType& type, int16_t& id) override {
    const uint32_t read = TProtocolDecorator::readFieldBegin_virt(name, type, id);
    // Depth 1 is the call's arguments, depth 2 the fields of the struct argument.
    if (depth_ == 2 && id == 2 && type != ::apache::thrift::protocol::T_STOP) t_argument_field_2_on_wire = true;
    return read;
  }

 private:
  int depth_ = 0;
};

class FieldWatchingProtocolFactory final : public ::apache::thrift::protocol::TProtocolFactory {
 public:
  std::shared_ptr<::apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<::apache::thrift::transport::TTransport> transport) override {
    return std::make_shared<FieldWatchingProtocol>(
        std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(std::move(transport)));
  }
};

class Drive final : public morvik::SyncToMorvikIf {
 public:
  bool isReady() override {
    stall_if_told();
    record("isReady");
    return true;
  }
  void getMsyncedFolders(std::vector<std::string>& result) override {
    stall_if_told();
    record("getMsyncedFolders");
    result.clear();
    std::ifstream in(g_dir / "msynced");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) result.push_back(line);
    }
  }
  void setSize(const std::string& vpath, int64_t size) override {
    stall_if_told();
    record("setSize " + vpath + " " + std::to_string(size));
  }
  void setQuarnId(const std::string& vpath, const std::string& quarnId) override {
    stall_if_told();
    record("setQuarnId " + vpath + " " + quarnId);
  }
  void sendFileData(int64_t requestId, const std::string& data, int64_t offset) override {
    stall_if_told();
    fs::create_directories(g_dir / "files");
    const int fd = ::open((g_dir / "files" / std::to_string(requestId)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t written = ::pwrite(fd, data.data(), data.size(), offset);
      ::close(fd);
    }
    record("sendFileData " + std::to_string(requestId) + " " + std::to_string(offset) + " " +
           std::to_string(data.size()));
    bool die = false;
    bool complete = false;
    {
      std::lock_guard lock(g_mutex);
      g_bytes_received += static_cast<std::int64_t>(data.size());
      die = g_die_after_bytes >= 0 && g_bytes_received >= g_die_after_bytes;
      for (const auto& p : read_pending_locked()) {
        if (p.request == requestId && offset + static_cast<std::int64_t>(data.size()) >= p.size) complete = true;
      }
    }
    if (complete) forget_pending(requestId);
    if (die) {
      record("dying after " + std::to_string(g_bytes_received) + " bytes");
      ::kill(::getpid(), SIGKILL);
    }
  }
  void reportDownloadError(const morvik::DownloadError& error) override {
    stall_if_told();
    record("reportDownloadError " + std::to_string(error.requestId) + " " +
           (t_argument_field_2_on_wire ? std::to_string(static_cast<int>(error.reason)) : std::string("unset")));
    forget_pending(error.requestId);
  }
  void getOpenFileHandles(std::vector<morvik::OpenFileHandle>& result) override {
    stall_if_told();
    record("getOpenFileHandles");
    result.clear();
  }
  void fetchFSSnapshot(morvik::FSSnapshot& result) override {
    stall_if_told();
    record("fetchFSSnapshot");
    act_as_told("fetchFSSnapshot");
    result.rootInodeId = 1;
    std::ifstream in(g_dir / "snapshot");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string first;
      fields >> first;
      if (first == "root") {
        fields >> result.rootInodeId;
        continue;
      }
      nodemetadata::NodeMetadata n;
      std::string type;
      std::string parent;
      n.inodeId = inode_field(first);
      fields >> parent >> type >> n.size >> n.createdAtTimestamp >> n.modifiedAtTimestamp >> n.vpath;
      n.parentId = inode_field(parent);
      std::getline(fields >> std::ws, n.name);
      n.vpath = with_blanks(n.vpath);
      n.type = type == "FILE" ? nodemetadata::ItemType::FILE : nodemetadata::ItemType::FOLDER;
      result.nodes.push_back(n);
    }
  }
  void reportFlesProcessed(int64_t mark) override {
    stall_if_told();
    record("reportFlesProcessed " + std::to_string(mark));
  }
  void reportUploadStarting(int64_t requestId, const std::string& vpath) override {
    stall_if_told();
    record("reportUploadStarting " + std::to_string(requestId) + " " + vpath);
  }
  void reportUploadSucceeded(int64_t requestId, const std::string& vpath) override {
    stall_if_told();
    record("reportUploadSucceeded " + std::to_string(requestId) + " " + vpath);
  }
  void createItem(nodemetadata::NodeMetadata& result, const nodemetadata::NodeMetadata& metadata,
                  int64_t parentInodeId) override {
    stall_if_told();
    record("createItem " + fields_text(metadata) + " parentInodeId=" + std::to_string(parentInodeId));
    act_as_told("createItem");
    result = metadata;
    result.inodeId = next_inode_++;
    result.parentId = parentInodeId;
  }
  void deleteItem(int64_t inode) override {
    stall_if_told();
    record("deleteItem " + std::to_string(inode));
    act_as_told("deleteItem");
  }
  void editItem(nodemetadata::NodeMetadata& result, int64_t inode,
                const nodemetadata::NodeMetadata& metadata) override {
    stall_if_told();
    record("editItem " + std::to_string(inode) + " " + fields_text(metadata));
    act_as_told("editItem");
    result = metadata;
    result.inodeId = inode;
    std::lock_guard lock(g_mutex);
    if (g_edit_answer) {
      result.inodeId = g_edit_answer->first;
      result.createdAtTimestamp = g_edit_answer->second;
      g_edit_answer.reset();
    }
  }
  void moveItem(nodemetadata::NodeMetadata& result, int64_t inode, int64_t newParent, int64_t oldParent,
                const std::string& newName, const std::string& oldName) override {
    stall_if_told();
    record("moveItem " + std::to_string(inode) + " " + std::to_string(newParent) + " " + std::to_string(oldParent) +
           " " + newName + " " + oldName);
    act_as_told("moveItem");
    result = node(inode, newName);
  }
  void setItemMutability(nodemetadata::NodeMetadata& result, int64_t inode, bool isMutable) override {
    stall_if_told();
    record("setItemMutability " + std::to_string(inode) + " " + (isMutable ? "1" : "0"));
    act_as_told("setItemMutability");
    result = node(inode, "");
  }

 private:
  std::int64_t next_inode_ = 1000;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> found;
  std::string word;
  while (in >> word) found.push_back(word);
  return found;
}

// Runs one command; false when it cannot be understood.
bool run(const std::vector<std::string>& w, sync::MorvikToSyncClient& program) {
  if (w.empty()) return false;
  const std::string& verb = w[0];
  if (verb == "event" && w.size() == 5) {
    sync::FileLevelEvent event;
    event.__set_eventId(std::stoll(w[1]));
    event.__set_oldNode(node(std::stoll(w[2]), w[4]));
    event.__set_newNode(node(std::stoll(w[3]), w[4]));
    program.newEvent(event);
  } else if (verb == "fetch" && w.size() == 3) {
    program.fetchFolder(w[1] == "-" ? std::string() : w[1], std::stoll(w[2]));
  } else if (verb == "download" && w.size() == 4) {
    const std::int64_t size = std::stoll(w[3]);
    if (size > 0) {
      std::lock_guard lock(g_mutex);
      auto pending = read_pending_locked();
      pending.push_back({std::stoll(w[1]), w[2], size});
      write_pending_locked(pending);
    }
    program.startFileDownload(std::stoll(w[1]), w[2]);
  } else if (verb == "getquarnid" && w.size() == 3) {
    std::string answer;
    program.getQuarnId(answer, std::stoll(w[1]),
                       w[2] == "FILE" ? nodemetadata::ItemType::FILE : nodemetadata::ItemType::FOLDER);
    record("quarnId " + w[1] + " " + w[2] + " " + (answer.empty() ? std::string("-") : answer));
  } else if (verb == "ready" && w.size() == 2) {
    program.clientReady(std::stoi(w[1]));
  } else if (verb == "rerequest" && w.size() == 1) {
    std::vector<Pending> again;
    {
      std::lock_guard lock(g_mutex);
      again = read_pending_locked();
    }
    for (const auto& p : again) {
      record("rerequest " + std::to_string(p.request));
      program.startFileDownload(p.request, p.quarn_id);
    }
  } else if (verb == "fle" && w.size() == 4) {
    sync::FileLevelEvent event;
    event.__set_eventId(std::stoll(w[1]));
    if (auto old_node = parse_node(w[2])) event.__set_oldNode(*old_node);
    if (auto new_node = parse_node(w[3])) event.__set_newNode(*new_node);
    program.newEvent(event);
  } else if (verb == "fail" && w.size() == 3) {
    std::lock_guard lock(g_mutex);
    g_failures[w[1]] = w[2];
  } else if (verb == "die-on" && w.size() == 2) {
    std::lock_guard lock(g_mutex);
    g_deaths.insert(w[1]);
  } else if (verb == "edit-answer" && w.size() == 3) {
    std::lock_guard lock(g_mutex);
    g_edit_answer = std::make_pair(std::stoll(w[1]), std::stoll(w[2]));
  } else if (verb == "stall" && w.size() == 1) {
    g_stalled.store(true);
  } else if (verb == "die" && w.size() == 1) {
    record("dying");
    ::kill(::getpid(), SIGKILL);
  } else if (verb == "die-after-bytes" && w.size() == 2) {
    std::lock_guard lock(g_mutex);
    g_die_after_bytes = g_bytes_received + std::stoll(w[1]);
  } else {
    return false;
  }
  return true;
}

// The command files waiting, in name order.
std::vector<fs::path> waiting_commands() {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(g_dir / "commands", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] != '.') found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the program that started it: with the process, not with the thread that happened to
  // launch it (a parent-death signal follows the launching thread, which may end long before its
  // program does).
  const pid_t parent = ::getppid();
  std::thread([parent] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(::getpid(), SIGKILL);
  }).detach();
  int program_port = -1;
  int token_fd = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--ipc-sender-port") program_port = std::atoi(argv[i + 1]);
    if (name == std::string(TOKEN_FD_ARGUMENT)) token_fd = std::atoi(argv[i + 1]);
  }
  const char* dir = std::getenv("QUARN_FAKE_DRIVE_DIR");
  if (program_port <= 0 || token_fd < 0 || dir == nullptr) {
    std::cerr << "usage: QUARN_FAKE_DRIVE_DIR=<folder> quarn-fake-drive --ipc-sender-port N --ipc-token-fd FD\n";
    return 2;
  }
  g_dir = dir;
  fs::create_directories(g_dir / "commands");
  try {
    const std::string token = read_token_from_fd(token_fd);
    ::close(token_fd);
    record("launched " + std::to_string(::getpid()));

    auto server = std::make_shared<SimpleListeningServer>(
        std::make_shared<SyncToMorvikChannelProcessor>(std::make_shared<Drive>()),
        std::make_shared<TcpServerTransport>(0, token), std::make_shared<FramedTransportFactory>(),
        std::make_shared<FieldWatchingProtocolFactory>());
    std::thread serving([server] { server->serve(); });
    serving.detach();

    auto socket = std::make_shared<TcpClientTransport>("localhost", program_port);
    socket->open();
    send_connection_token(*socket, token);
    auto framed = std::make_shared<::apache::thrift::transport::TFramedTransport>(
        std::make_shared<::apache::thrift::transport::TBufferedTransport>(socket, channel_configuration()),
        channel_configuration());
    sync::MorvikToSyncClient program(std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(framed));

    if (!fs::exists(g_dir / "no-ready")) program.clientReady(server->get_port());
    for (;;) {
      for (const fs::path& command : waiting_commands()) {
        std::string line;
        {
          std::ifstream in(command);
          std::getline(in, line);
        }
        fs::remove(command);
        if (!run(words(line), program)) record("unknown command " + line);
      }
      // A oneway message cannot tell whether the program is still there: ask it, now and then.
      static int ticks = 0;
      if (++ticks % 25 == 0) program.getSyncPid();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::exception& error) {
    record(std::string("ended: ") + error.what());
    return 1;
  }
}
