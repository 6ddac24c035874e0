// The answers of the channel processors that the peers rely on: an unknown method, a failing call,
// a failing oneway, a transport failure in a handler; and the client's reading of a reply without
// a result. Over the real framed TCP stack.
#include <gtest/gtest.h>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransportException.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "ipc/channel_processor.h"
#include "ipc/ipc_test_support.h"
#include "support/log_capture.h"

namespace quarn::ipc {
namespace {

using ::apache::thrift::TApplicationException;
using ::apache::thrift::protocol::TBinaryProtocol;
using ::apache::thrift::protocol::TMessageType;
using ::apache::thrift::transport::TTransportException;

// This program's drive service, failing as each test asks.
class FailingSync final : public sync::MorvikToSyncIf {
 public:
  // The test changes the failure while the serving thread may still run a oneway handler.
  void set_fail(std::function<void()> fail) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(fail);
  }
  test::CallLog calls;

  // Logs before it fails, so a call whose handler throws still shows that it arrived.
  void clientReady(int32_t port) override {
    calls.add("clientReady " + std::to_string(port));
    fail();
  }
  void newEvent(const sync::FileLevelEvent&) override {}
  void fetchFolder(const std::string&, int64_t) override {}
  void startFileDownload(int64_t, const std::string&) override {}
  void getQuarnId(std::string& result, int64_t, nodemetadata::ItemType::type) override {
    fail();
    result = "q";
  }
  // Never calls fail(), so the tests use it as a probe: 99 shows that the connection still works
  // and that no stray answer is waiting in front of this one.
  int32_t getSyncPid() override { return 99; }

 private:
  // Copies the function under the lock and runs the copy after releasing it. set_fail can then
  // replace fail_ at any moment without waiting for a running handler or destroying the function
  // it is executing.
  void fail() {
    std::function<void()> current;
    {
      std::lock_guard lock(mutex_);
      current = fail_;
    }
    current();
  }

  std::mutex mutex_;  // guards fail_
  // Starts as a function that does nothing. An empty std::function would throw
  // std::bad_function_call when called, and every handler would fail by default.
  std::function<void()> fail_ = [] {};
};

// The order of the members matters: the channel needs the handler, and the client needs the port
// of the running channel. Destruction goes the other way, client first. The channel is built from
// the member handler because h has already been moved from.
struct Served {
  explicit Served(std::shared_ptr<FailingSync> h = std::make_shared<FailingSync>())
      : handler(std::move(h)),
        channel(test::tcp_channel(std::make_shared<MorvikToSyncChannelProcessor>(handler))),
        drive(channel->server().get_port()) {}
  std::shared_ptr<FailingSync> handler;
  std::unique_ptr<test::ServedChannel> channel;
  test::TcpClient<sync::MorvikToSyncClient> drive;
};

TEST(ChannelProcessorTest, AnUnknownMethodIsAnsweredWithUnknownFunctionAndTheNextMessageIsServed) {
  Served served;
  // Both message types expect an answer: with an unknown name even a message marked oneway gets
  // the exception reply.
  for (auto type : {TMessageType::T_CALL, TMessageType::T_ONEWAY}) {
    SCOPED_TRACE(type);
    // Works on the client's own transport, so the handwritten message and the getSyncPid after it
    // share one connection. The generated client has no way to send a method its service lacks.
    TBinaryProtocol protocol(served.drive.transport);
    protocol.writeMessageBegin("noSuchMethod", type, 5);
    protocol.writeStructBegin("args");
    // Gives the processor a real argument to skip before it answers.
    protocol.writeFieldBegin("x", ::apache::thrift::protocol::T_STRING, 1);
    protocol.writeString(std::string("skipped"));
    protocol.writeFieldEnd();
    protocol.writeFieldStop();
    protocol.writeStructEnd();
    protocol.writeMessageEnd();
    served.drive.transport->writeEnd();
    // The framed transport holds the message back until flush; without it the read below would
    // wait for an answer to something never sent.
    served.drive.transport->flush();

    std::string name;
    TMessageType answer_type;
    int32_t seqid = 0;
    protocol.readMessageBegin(name, answer_type, seqid);
    EXPECT_EQ(name, "noSuchMethod");
    EXPECT_EQ(answer_type, TMessageType::T_EXCEPTION);
    // The answer must repeat the sequence id of the message, here the 5 written above.
    EXPECT_EQ(seqid, 5);
    TApplicationException error;
    error.read(&protocol);
    protocol.readMessageEnd();
    served.drive.transport->readEnd();
    EXPECT_EQ(error.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(error.what(), "Unknown function noSuchMethod");

    EXPECT_EQ(served.drive.client.getSyncPid(), 99);
  }
}

// Whatever the handler throws, the caller sees the same INTERNAL_ERROR. Neither the text "broken
// handler" nor the type WRONG_METHOD_NAME of the second case may reach it, and the thrown 42 needs
// a handler for exceptions outside std::exception.
TEST(ChannelProcessorTest, ACallWhoseHandlerFailsIsAnsweredWithInternalErrorAndLogged) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("broken handler"); }},
      {"application exception", [] { throw TApplicationException(TApplicationException::WRONG_METHOD_NAME, "x"); }},
      {"no std::exception", [] { throw 42; }},
  };
  Served served;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a line logged in an earlier round cannot satisfy the check of
    // this one.
    test_support::LogCapture capture;
    served.handler->set_fail(c.fail);
    std::string id;
    try {
      served.drive.client.getQuarnId(id, 1, nodemetadata::ItemType::FILE);
      ADD_FAILURE() << "the call returned";
    } catch (const TApplicationException& error) {
      EXPECT_EQ(error.getType(), TApplicationException::INTERNAL_ERROR);
      EXPECT_STREQ(error.what(), "Internal error");
    }
    // Searched right after the answer arrives, so the processor has to log before it replies.
    // Other records are ignored; one with this message and the exception information is enough.
    bool logged_with_stack = false;
    for (const auto& record : capture.records()) {
      if (record.message == "The handler of getQuarnId failed" && record.has_exc_info) logged_with_stack = true;
    }
    EXPECT_TRUE(logged_with_stack);
    // The connection goes on.
    EXPECT_EQ(served.drive.client.getSyncPid(), 99);
  }
}

TEST(ChannelProcessorTest, AOnewayWhoseHandlerFailsGetsNoAnswerNorLogLineAndTheNextMessageIsServed) {
  Served served;
  served.handler->set_fail([] { throw std::runtime_error("broken handler"); });
  test_support::LogCapture capture;
  served.drive.client.clientReady(1);
  // The first call may still be waiting for its handler, which would then throw 42 as well. Both
  // calls fail either way, so the expectations hold.
  served.handler->set_fail([] { throw 42; });
  served.drive.client.clientReady(2);
  // An answer to either oneway would be read here in place of the pid, as an exception.
  EXPECT_EQ(served.drive.client.getSyncPid(), 99);
  EXPECT_EQ(served.handler->calls.lines(), (std::vector<std::string>{"clientReady 1", "clientReady 2"}));
  for (const auto& record : capture.records()) {
    EXPECT_LT(record.level, log::Level::WARNING) << record.message;
  }
}

TEST(ChannelProcessorTest, ATransportFailureInAHandlerIsNotAnsweredAndEndsTheConnection) {
  Served served;
  served.handler->set_fail([] { throw TTransportException(TTransportException::END_OF_FILE, "peer gone"); });
  std::string id;
  try {
    served.drive.client.getQuarnId(id, 1, nodemetadata::ItemType::FILE);
    ADD_FAILURE() << "the call returned";
  } catch (const TTransportException& error) {
    // The handler's exception does not travel. The client gets this error because the connection
    // was closed while it waited for the reply.
    EXPECT_EQ(error.getType(), TTransportException::END_OF_FILE);
  }
  // The server goes on with the next client.
  served.handler->set_fail([] {});
  // Needs a new connection, as the first one has ended.
  test::TcpClient<sync::MorvikToSyncClient> next(served.channel->server().get_port());
  EXPECT_EQ(next.client.getSyncPid(), 99);
}

// A peer that answers every call with a REPLY without fields.
class EmptyReplies final : public ::apache::thrift::TProcessor {
 public:
  // Reads the call to its end, whatever its arguments are, and repeats its name and sequence id in
  // the reply. The result struct consists of the stop byte alone: neither a value nor a declared
  // exception.
  bool process(std::shared_ptr<::apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<::apache::thrift::protocol::TProtocol> out, void*) override {
    std::string name;
    TMessageType type;
    int32_t seqid = 0;
    in->readMessageBegin(name, type, seqid);
    in->skip(::apache::thrift::protocol::T_STRUCT);
    in->readMessageEnd();
    in->getTransport()->readEnd();
    out->writeMessageBegin(name, TMessageType::T_REPLY, seqid);
    out->writeStructBegin("result");
    out->writeFieldStop();
    out->writeStructEnd();
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    out->getTransport()->flush();
    // Tells the server to keep serving this connection, which the second call of the test needs.
    return true;
  }
};

// The same empty reply means two things: createItem must return a record, so its absence is an
// error, while for the void deleteItem an empty result is the normal success.
TEST(ChannelProcessorTest, AReplyWithoutResultIsMissingResultAndAVoidOneReturns) {
  auto channel = test::tcp_channel(std::make_shared<EmptyReplies>());
  test::TcpClient<morvik::SyncToMorvikClient> morvik(channel->server().get_port());
  nodemetadata::NodeMetadata created;
  try {
    morvik.client.createItem(created, nodemetadata::NodeMetadata(), 1);
    ADD_FAILURE() << "createItem returned";
  } catch (const TApplicationException& error) {
    EXPECT_EQ(error.getType(), TApplicationException::MISSING_RESULT);
    EXPECT_STREQ(error.what(), "createItem failed: unknown result");
  }
  EXPECT_NO_THROW(morvik.client.deleteItem(5));
}

}  // namespace
}  // namespace quarn::ipc
