// quarn-local-service: runs the loopback emulator of the cloud service until SIGINT or SIGTERM.
//
//   quarn-local-service --data DIR [--port N] [--host ADDRESS] [--user LOGIN:PASSWORD]...
//                       [--client ID:SECRET]... [--retry-timeout SECONDS] [--event-retention N]
//                       [--io-threads N] [--strict-user-agent] [--verbose]
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "local_service/local_service.h"

namespace {

using quarn::local_service::LocalService;
using quarn::local_service::LocalServiceOptions;

void usage(std::ostream& out) {
  out << "usage: quarn-local-service --data DIR [--port N] [--host ADDRESS] [--user LOGIN:PASSWORD]...\n"
         "                           [--client ID:SECRET]... [--retry-timeout SECONDS] [--event-retention N]\n"
         "                           [--io-threads N] [--strict-user-agent] [--verbose]\n"
         "       quarn-local-service --memory ...   (keeps nothing)\n";
}

bool split_pair(const std::string& text, std::string& first, std::string& second) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  first = text.substr(0, colon);
  second = text.substr(colon + 1);
  return true;
}

// A whole decimal number in [low, high], or nothing.
std::optional<int> parse_number(const std::string& text, int low, int high) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  LocalServiceOptions options;
  // The program serves many clients at once (the load tool runs 200): an I/O thread per core, from
  // 2 to 8. The library keeps its own default for the tests that start it in-process.
  options.io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  options.port = 7443;
  bool memory = false;
  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "quarn-local-service: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    std::string a, b;
    if (arg == "--data") {
      options.data_dir = value();
    } else if (arg == "--memory") {
      memory = true;
    } else if (arg == "--port") {
      auto port = parse_number(value(), 0, 65535);
      if (!port) {
        std::cerr << "quarn-local-service: --port needs a number from 0 (any free port) to 65535\n";
        return 2;
      }
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--host") {
      options.host = value();
    } else if (arg == "--user") {
      if (!split_pair(value(), a, b)) {
        std::cerr << "quarn-local-service: --user needs LOGIN:PASSWORD\n";
        return 2;
      }
      users.emplace_back(a, b);
    } else if (arg == "--client") {
      if (!split_pair(value(), a, b)) {
        std::cerr << "quarn-local-service: --client needs ID:SECRET\n";
        return 2;
      }
      options.clients.emplace_back(a, b);
    } else if (arg == "--retry-timeout") {
      auto seconds = parse_number(value(), 1, 86400);
      if (!seconds) {
        std::cerr << "quarn-local-service: --retry-timeout needs a number of seconds from 1 to 86400\n";
        return 2;
      }
      options.retry_timeout_seconds = *seconds;  // quiet polls answer "reconnect" before it runs out
    } else if (arg == "--event-retention") {
      auto positions = parse_number(value(), 0, 1000000000);
      if (!positions) {
        std::cerr << "quarn-local-service: --event-retention needs a number of positions (0 keeps all)\n";
        return 2;
      }
      options.state.event_retention = *positions;  // older positions answer OUT_OF_DATE
    } else if (arg == "--io-threads") {
      auto threads = parse_number(value(), 1, 64);
      if (!threads) {
        std::cerr << "quarn-local-service: --io-threads needs a number of threads from 1 to 64\n";
        return 2;
      }
      options.io_threads = *threads;
    } else if (arg == "--strict-user-agent") {
      options.require_user_agent = true;  // refuse requests that do not name the client
    } else if (arg == "--verbose") {
      options.log_requests = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else {
      std::cerr << "quarn-local-service: unknown option " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  if (!options.data_dir && !memory) {
    usage(std::cerr);
    return 2;
  }

  // A reader of the standard output that went away must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  // The I/O threads inherit this mask, so the signals reach only sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    LocalService service(options);
    for (const auto& [login, password] : users) {
      if (!service.state().accounts().find_user(login)) service.add_user(login, password);
    }
    service.start();
    std::cout << "quarn-local-service listening on " << service.base_url() << "\n"
              << "  API:       " << service.api_url() << "\n"
              << "  upload:    " << service.upload_url() << "\n"
              << "  OAuth2:    " << service.base_url() << "oauth2/ (sign-in page " << service.base_url()
              << "api/oauth2/authorize)\n"
              << "  redirect:  " << service.base_url() << "static/sync_redirect.html\n"
              << "  ping:      " << service.base_url() << "ping\n"
              << "  metrics:   " << service.base_url() << "index.php?rm=quarn_gen204_sync_record\n";
    if (options.data_dir) {
      std::cout << "  CA file:   " << service.ca_file().string() << "\n"
                << "  control:   " << service.base_url() << "_control/<action> (key in "
                << (*options.data_dir / "control.key").string() << ")\n";
    } else {
      std::cout << "  control:   " << service.base_url() << "_control/<action> (key " << service.control_key()
                << ")\n";
    }
    std::cout.flush();
    int received = 0;
    sigwait(&signals, &received);
    std::cout << "quarn-local-service: stopping\n";
    service.stop();
  } catch (const std::exception& e) {
    std::cerr << "quarn-local-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
