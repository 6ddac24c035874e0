// The event feed (GET events), the notification server look-up (OPTIONS events) and the long
// poll (/subscribe, /check) that the look-up's URL leads to.
#include "local_service/local_service_impl.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

std::string stream_type_of(const Call& call) {
  std::string type = call.request.param("stream_type").value_or("all");
  if (type != "all" && type != "sync" && type != "changes") {
    throw ApiError(400, "invalid_request_parameters", "Unknown stream_type " + type);
  }
  return type == "changes" ? "all" : type;
}

}  // namespace

void LocalService::Impl::add_event_routes() {
  routes.add("OPTIONS", "/2.0/events", true, [this](Call& call) {
    std::string stream_type = stream_type_of(call);
    std::string channel = state->events().channel_for(call.user(), stream_type);
    nlohmann::json server = {
        {"type", "realtime_server"},
        {"url", base_url() + "realtime?" + build_query({{"channel", channel}, {"stream_type", stream_type}})},
        {"ttl", 10},
        {"max_retries", options.max_retries},
        {"retry_timeout", options.retry_timeout_seconds}};
    call.send(HttpResponse::json(200, {{"chunk_size", 1}, {"entries", nlohmann::json::array({server})}}));
  });

  routes.add("GET", "/2.0/events", true, [this](Call& call) {
    std::int64_t limit = parse_int(call.request.param("limit").value_or("100")).value_or(100);
    call.send(HttpResponse::json(200, state->events().read_events(call.user(), stream_type_of(call),
                                                         call.request.param("stream_position").value_or("0"),
                                                         limit)));
  });

  // The long poll carries no token: the channel of the look-up names the user and the stream.
  auto long_poll = [this](Call& call) {
    auto channel = state->events().channel(call.request.param("channel").value_or(""));
    if (!channel) {
      // Not a poll this service handed out: the connection fails, so the client looks up anew.
      HttpResponse r = HttpResponse::empty(500);
      r.transport.drop = TransportFault::Drop::before_response;
      return call.send(std::move(r));
    }
    auto position = parse_int(call.request.param("stream_position").value_or(""));
    if (!position) return call.send(Notifier::message("out_of_date"));
    notifier->poll(channel->first, channel->second, *position, call.reply);
  };
  routes.add("GET", "/subscribe", false, long_poll);
  routes.add("GET", "/check", false, long_poll);
  routes.add("GET", "/realtime", false, long_poll);
}

}  // namespace quarn::local_service
