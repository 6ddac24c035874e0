// Entry point of quarn-sync: loads the configuration, applies the command-line overrides and reports
// what this process would run as.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "desktop_utils/os_utils.h"
#include "log/config.h"
#include "log/log.h"
#include "log/stream_to_logger.h"
#include "util/environment.h"
#include "util/platform_utils.h"
#include "util/version_utils.h"

namespace {

constexpr std::string_view kProgram = "quarn-sync";

constexpr std::string_view kUsage =
    "Usage: quarn-sync [-o \"KEY=VALUE ...\"] [--logs-folder DIR] [--version] [--help]\n"
    "\n"
    "Keeps a local folder in two-way sync with a folder tree on the service.\n"
    "\n"
    "Options:\n"
    "  -o, --override \"KEY=VALUE ...\"  override configuration settings: blank-separated KEY=VALUE\n"
    "                                 tokens with shell-like quoting; values are JSON unless the\n"
    "                                 setting holds a text. Only some settings may be overridden.\n"
    "      --logs-folder DIR          write the log to \"<app name>-<version>.log\" in DIR (made when\n"
    "                                 missing), rotated daily\n"
    "      --version                  print the version and exit\n"
    "  -h, --help                     print this help and exit\n"
    "\n"
    "Environment:\n"
    "  SYNC_MODE  the run mode: unset or GEN4 (mirror a folder tree), or QUARN_DESKTOP (serve the drive)\n"
    "  SYNC_ENV   the environment whose configuration layer applies (for example PINDLE)\n";

struct CommandLine {
  std::vector<std::string> overrides;
  std::optional<std::string> logs_folder;
  bool help = false;
  bool version = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine command_line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      command_line.help = true;
    } else if (argument == "--version") {
      command_line.version = true;
    } else if (argument == "-o" || argument == "--override") {
      if (i + 1 == argc) throw UsageError(fmt::format("option {} needs a value", argument));
      command_line.overrides.emplace_back(argv[++i]);
    } else if (argument == "--logs-folder") {
      if (i + 1 == argc) throw UsageError(fmt::format("option {} needs a value", argument));
      command_line.logs_folder = argv[++i];
    } else if (argument.starts_with("--override=")) {
      command_line.overrides.emplace_back(argument.substr(std::string_view("--override=").size()));
    } else if (argument.starts_with("-o") && argument.size() > 2) {
      command_line.overrides.emplace_back(argument.substr(2));
    } else {
      throw UsageError(fmt::format("unrecognised argument {}", argument));
    }
  }
  return command_line;
}

int run(const CommandLine& command_line) {
  quarn::Environment::verify_mode();
  auto& configuration = quarn::Configuration::get_shared_instance();
  for (const std::string& text : command_line.overrides) configuration.override_setting(text);

  const std::string app_name = configuration.get_string("client.app_name");
  const quarn::Version version = quarn::current_version();
  if (command_line.version) {
    fmt::print("{} {}\n", app_name, version);
    return 0;
  }
  if (command_line.logs_folder) {
    // A logs folder made here is private to the user: it holds the user's activity.
    if (std::filesystem::create_directories(*command_line.logs_folder)) {
      std::filesystem::permissions(*command_line.logs_folder, std::filesystem::perms::owner_all);
    }
    const auto level = quarn::log::level_from_name(configuration.get_string("logs.default_level"));
    quarn::log::configure_logging(
        {.logging_level = level.value_or(quarn::log::Level::DEBUG),
         .log_file_sys_path =
             (std::filesystem::path(*command_line.logs_folder) / fmt::format("{}-{}.log", app_name, version)).string()});
    QLOG_INFO("Starting {} {}", app_name, version);
  }
  const auto layer = quarn::Environment::environment_module_path();
  fmt::print("{} {} ({})\n", app_name, version, configuration.get_string("client.app_sha1"));
  fmt::print("Run mode: {}\n", quarn::Environment::is_quarn_desktop() ? quarn::Modes::QUARN_DESKTOP : quarn::Modes::GEN4);
  fmt::print("Environment layer: {}\n", layer ? *layer : std::string("none"));
  fmt::print("Platform: {} ({}; {})\n", quarn::get_os_string(), quarn::get_user_friendly_os_string(),
             quarn::platform_utils::get_processor_string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const CommandLine command_line = parse_command_line(argc, argv);
    if (command_line.help) {
      fmt::print("{}", kUsage);
      return 0;
    }
    return run(command_line);
  } catch (const UsageError& error) {
    fmt::print(stderr, "{}: {}\nTry '{} --help' for more information.\n", kProgram, error.what(), kProgram);
    return 2;
  } catch (const std::exception& error) {
    quarn::log::restore_stderr();  // the user sees why the program stopped
    fmt::print(stderr, "{}: {}\n", kProgram, error.what());
    return 1;
  } catch (...) {
    fmt::print(stderr, "{}: unexpected failure\n", kProgram);
    return 1;
  }
}
