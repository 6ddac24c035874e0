// ChannelProcessor: the processor of one channel service, a generated Thrift processor with the
// answers the peers rely on:
// - a message naming a method the service does not have: its arguments are skipped and it is
//   answered with an EXCEPTION message under that name, UNKNOWN_METHOD "Unknown function <name>";
// - a call whose handler raises anything but the declared exception (or a transport failure):
//   the error is logged with its stack and answered with INTERNAL_ERROR "Internal error";
// - a oneway method whose handler raises: nothing is answered or logged, the next message is read;
// - a transport failure, a message that cannot be read and a reply that cannot be written are not
//   answered: the exception leaves `process`, which ends the connection.
//
// The processor owns its handler (shared with the caller) and takes the processor's event handler
// slot for itself: do not replace it with setEventHandler. One message at a time: it is called by
// the one serving thread of its server; the handler runs on that thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <thrift/TDispatchProcessor.h>
#include <thrift/TProcessor.h>

#include "ipc/channel_method.h"
#include "ipc/generated/MorvikToSync.h"
#include "ipc/generated/MorvikToSync_methods.h"
#include "ipc/generated/SyncToMorvik.h"
#include "ipc/generated/SyncToMorvik_methods.h"
#include "ipc/generated/SyncToUI.h"
#include "ipc/generated/SyncToUI_methods.h"
#include "ipc/generated/UIToSync.h"
#include "ipc/generated/UIToSync_methods.h"

namespace quarn::ipc {

namespace detail {

// The per-message record through which the event handler tells the dispatch where it stands.
struct DispatchState {
  bool arguments_read = false;   // the handler is (or was) running
  bool reply_started = false;    // the generated code writes its reply
};

// The processor event handler that lets a handler's failure reach the dispatch unanswered.
class DispatchEventHandler final : public ::apache::thrift::TProcessorEventHandler {
 public:
  void* getContext(const char* fn_name, void* server_context) override;
  void postRead(void* ctx, const char* fn_name, uint32_t bytes) override;
  void preWrite(void* ctx, const char* fn_name) override;
  // Rethrows the handler's exception (it is called inside the generated catch block).
  void handlerError(void* ctx, const char* fn_name) override;
};

// Runs `dispatch` (the generated dispatch of the message `name`) with the answers described at
// the top of this header. `methods` is the service's method table.
bool dispatch_message(::apache::thrift::protocol::TProtocol* in, ::apache::thrift::protocol::TProtocol* out,
                      const std::string& name, int32_t seqid, std::span<const ChannelMethod> methods,
                      const std::function<void(void* call_context)>& dispatch);

}  // namespace detail

template <typename GeneratedProcessor>
class ChannelProcessor : public GeneratedProcessor {
 public:
  template <typename Handler>
  ChannelProcessor(std::shared_ptr<Handler> handler, std::span<const ChannelMethod> methods)
      : GeneratedProcessor(std::move(handler)), methods_(methods) {
    this->setEventHandler(std::make_shared<detail::DispatchEventHandler>());
  }
  ChannelProcessor(const ChannelProcessor&) = delete;
  ChannelProcessor& operator=(const ChannelProcessor&) = delete;

 protected:
  bool dispatchCall(::apache::thrift::protocol::TProtocol* in, ::apache::thrift::protocol::TProtocol* out,
                    const std::string& name, int32_t seqid, void* /*call_context*/) override {
    return detail::dispatch_message(in, out, name, seqid, methods_, [&](void* state) {
      GeneratedProcessor::dispatchCall(in, out, name, seqid, state);
    });
  }

 private:
  std::span<const ChannelMethod> methods_;
};

// The processors of the four services: this program serves MorvikToSync and UIToSync; the other
// two are what the peer processes serve (and what tests stand in for them).
class MorvikToSyncChannelProcessor final : public ChannelProcessor<sync::MorvikToSyncProcessor> {
 public:
  explicit MorvikToSyncChannelProcessor(std::shared_ptr<sync::MorvikToSyncIf> handler)
      : ChannelProcessor(std::move(handler), sync::MorvikToSync_methods) {}
};

class SyncToMorvikChannelProcessor final : public ChannelProcessor<morvik::SyncToMorvikProcessor> {
 public:
  explicit SyncToMorvikChannelProcessor(std::shared_ptr<morvik::SyncToMorvikIf> handler)
      : ChannelProcessor(std::move(handler), morvik::SyncToMorvik_methods) {}
};

class UIToSyncChannelProcessor final : public ChannelProcessor<ui::UIToSyncProcessor> {
 public:
  explicit UIToSyncChannelProcessor(std::shared_ptr<ui::UIToSyncIf> handler)
      : ChannelProcessor(std::move(handler), ui::UIToSync_methods) {}
};

class SyncToUIChannelProcessor final : public ChannelProcessor<ui::SyncToUIProcessor> {
 public:
  explicit SyncToUIChannelProcessor(std::shared_ptr<ui::SyncToUIIf> handler)
      : ChannelProcessor(std::move(handler), ui::SyncToUI_methods) {}
};

}  // namespace quarn::ipc
