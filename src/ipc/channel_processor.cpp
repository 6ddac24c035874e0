/*
 * Dispatches one incoming Thrift call and decides whether a failure is answered or passed on to
 * the caller. dispatch_message finds the method in the table and runs the dispatcher with a
 * DispatchState; the event handler's hooks mark in that state how far the call has come, and the
 * catch blocks read it.
 */
#include "ipc/channel_processor.h"

#include <algorithm>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "log/log.h"

namespace quarn::ipc::detail {

namespace {

using ::apache::thrift::TApplicationException;
using ::apache::thrift::protocol::TProtocol;

void answer_with(TProtocol* out, const std::string& name, int32_t seqid, const TApplicationException& error) {
  out->writeMessageBegin(name, ::apache::thrift::protocol::T_EXCEPTION, seqid);
  error.write(out);
  out->writeMessageEnd();
  out->getTransport()->writeEnd();
  out->getTransport()->flush();
}

}  // namespace

void* DispatchEventHandler::getContext(const char* /*fn_name*/, void* server_context) { return server_context; }

void DispatchEventHandler::postRead(void* ctx, const char* /*fn_name*/, uint32_t /*bytes*/) {
  if (ctx != nullptr) static_cast<DispatchState*>(ctx)->arguments_read = true;
}

void DispatchEventHandler::preWrite(void* ctx, const char* /*fn_name*/) {
  if (ctx != nullptr) static_cast<DispatchState*>(ctx)->reply_started = true;
}

// Rethrows the exception being handled, so it must be called from inside a catch block; this is
// how a handler's failure reaches dispatch_message.
void DispatchEventHandler::handlerError(void* /*ctx*/, const char* /*fn_name*/) { throw; }

bool dispatch_message(TProtocol* in, TProtocol* out, const std::string& name, int32_t seqid,
                      std::span<const ChannelMethod> methods, const std::function<void(void*)>& dispatch) {
  auto method = std::find_if(methods.begin(), methods.end(),
                             [&](const ChannelMethod& m) { return m.name == name; });
  if (method == methods.end()) {
    // The unknown call's arguments are consumed first, so that the next read starts at a message
    // boundary.
    in->skip(::apache::thrift::protocol::T_STRUCT);
    in->readMessageEnd();
    in->getTransport()->readEnd();
    answer_with(out, name, seqid, TApplicationException(TApplicationException::UNKNOWN_METHOD, "Unknown function " + name));
    return true;
  }
  DispatchState state;
  try {
    dispatch(&state);
  } catch (const ::apache::thrift::transport::TTransportException&) {
    throw;
  } catch (...) {
    // Only the handler's own failures are answered; reading and writing failures end the connection.
    if (!state.arguments_read || state.reply_started) throw;
    // The client of a oneway method expects no reply; one sent anyway would be taken for the
    // answer to a later call.
    if (method->oneway) return true;
    QLOG_EXCEPTION("The handler of {} failed", name);
    answer_with(out, name, seqid, TApplicationException(TApplicationException::INTERNAL_ERROR, "Internal error"));
  }
  return true;
}

}  // namespace quarn::ipc::detail
