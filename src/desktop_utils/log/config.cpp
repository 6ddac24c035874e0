/*
 * Turns a description into live loggers in two stages: handlers are built and given their
 * formatters and filters first, then the old handlers are closed and the new ones attached. An
 * unknown name throws in the first stage, while the old handlers are still in place. The library's
 * stand-alone setup sends a small fixed description down the same path.
 */
#include "desktop_utils/log/config.h"

#include <fmt/format.h>

#include <stdexcept>

#include "desktop_utils/log/log.h"
#include "desktop_utils/log/logger.h"

namespace quarn::log {

namespace {

// Returns a reference into the map, so the map must outlive its use.
template <typename Map>
const auto& described(const Map& map, const std::string& name, std::string_view what) {
  auto it = map.find(name);
  if (it == map.end()) throw std::invalid_argument(fmt::format("Unable to configure {} {:?}", what, name));
  return it->second;
}

}  // namespace

void dict_config(const LoggingConfig& config) {
  set_stack_snapshot_threshold(config.stack_snapshot_threshold.value_or(Level::NOTSET));

  // Build everything first, so that a faulty description changes nothing.
  std::map<std::string, std::shared_ptr<const Formatter>> formatters;
  for (const auto& [name, f] : config.formatters) {
    formatters[name] = std::make_shared<const Formatter>(f.format, f.datefmt);
  }
  std::map<std::string, std::shared_ptr<Handler>> handlers;
  for (const auto& [logger_name, logger_config] : config.loggers) {
    for (const std::string& name : logger_config.handlers) {
      // Loggers naming the same handler share one object, so its factory runs once; a handler that
      // no logger names is never built.
      if (handlers.count(name) != 0) continue;
      const HandlerConfig& h = described(config.handlers, name, "handler");
      if (!h.factory) throw std::invalid_argument(fmt::format("Unable to configure handler {:?}", name));
      std::shared_ptr<Handler> handler = h.factory();
      handler->set_level(h.level);
      if (!h.formatter.empty()) handler->set_formatter(described(formatters, h.formatter, "formatter"));
      for (const std::string& filter_name : h.filters) {
        // The filter's factory runs again for each handler that names it.
        const auto& make_filter = described(config.filters, filter_name, "filter");
        handler->add_filter(make_filter());
      }
      handlers[name] = std::move(handler);
    }
  }

  // Not incremental: every existing handler goes.
  for (Logger* logger : all_loggers()) {
    for (const auto& handler : logger->handlers()) {
      logger->remove_handler(handler);
      handler->close();
    }
  }
  for (const auto& [logger_name, logger_config] : config.loggers) {
    Logger& logger = logger_named(logger_name);
    // The lookup finds every name, since the build loop above went through the same lists.
    for (const std::string& name : logger_config.handlers) logger.add_handler(handlers.at(name));
    logger.set_propagate(logger_config.propagate);
    // Without a described level the logger keeps the one it had.
    if (logger_config.level) logger.set_level(*logger_config.level);
  }
  // Loggers below a described one follow it again.
  for (Logger* logger : all_loggers()) {
    if (config.loggers.count(logger->name()) != 0) continue;
    for (const auto& [logger_name, ignored] : config.loggers) {
      // The added dot limits the match to whole name parts: "app" covers "app.ui" but not "apple".
      if (logger->name().starts_with(logger_name + ".")) {
        logger->set_level(Level::NOTSET);
        logger->set_propagate(true);
        break;
      }
    }
  }
}

void configure_logging() {
  LoggingConfig config;
  config.formatters["concise"] = {std::string(CONCISE_FORMAT), std::string(CONCISE_DATE_FORMAT)};
  config.handlers["console"] = {.factory = [] { return std::make_shared<StreamHandler>(1); }, .formatter = "concise"};
  config.loggers[std::string(DESKTOP_UTILS_ROOT_LOGGER_NAME)] = {
      .level = Level::DEBUG, .handlers = {"console"}, .propagate = false};
  dict_config(config);
}

}  // namespace quarn::log
