/*
 * Reads the process's figures from /proc and turns a run of samples into one JSON record.
 * ProcessReader::sample takes a snapshot and keeps its processor time and clock for the next
 * call's percentage. ProcessMetrics collects the snapshots, and process() turns them into series
 * in which index i belongs to sample i. The order is add_sample, then process() once, then
 * record(). Processor times, thread times and counters are running totals; only the percentage and
 * the thread deltas describe the time between two samples.
 */
#include "app/process_metrics.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "desktop_utils/quarn_assert.h"
#include "sync/core/sync_thread.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The file's text; no value when it cannot be opened or read (a thread's file whose thread ended
// between the open and the read answers ESRCH, which the stream reports by throwing).
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

// For files a sample cannot do without: the exception ends the whole sample, while read_text lets
// the caller skip one thread or the network counters.
std::string read_required(const std::string& path) {
  auto text = read_text(path);
  if (!text) throw std::runtime_error(fmt::format("Cannot read {}", path));
  return std::move(*text);
}

// The tick rate is asked for once and kept; 100 stands in when the system gives no answer.
double ticks_per_second() {
  static const double ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<double>(value) : 100.0;
  }();
  return ticks;
}

// The fields of a stat line after the command name; field n of proc(5) is at index n - 3.
std::optional<std::vector<std::string>> stat_fields(const std::string& text) {
  // The command name may itself hold spaces and parentheses, so the last ')' is the one that
  // closes it: "7 (a) b) S 1" gives the fields "S" and "1".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
  // Field 42, the highest one read, is at index 39 and so needs 40 fields.
  if (fields.size() < 40) return std::nullopt;
  return fields;
}

double ticks_field(const std::vector<std::string>& fields, std::size_t proc_field) {
  // Field 14 is at index 11; at 100 ticks per second a value of 250 gives 2.5 seconds. Text that
  // is no number makes stoll throw.
  return static_cast<double>(std::stoll(fields.at(proc_field - 3))) / ticks_per_second();
}

}  // namespace

ProcessReader::ProcessReader(std::string proc_root) : proc_root_(std::move(proc_root)) {}

std::int64_t ProcessReader::total_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // The cast comes first so that the product is formed in 64 bits. 0 means unknown, and sample()
  // then leaves the memory percentage alone.
  return pages > 0 && page_size > 0 ? static_cast<std::int64_t>(pages) * page_size : 0;
}

int ProcessReader::num_cpus() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

ProcessSample ProcessReader::sample() {
  ProcessSample sample;
  sample.time = std::chrono::system_clock::now();
  // The wall clock dates the sample; the steady clock measures the gap, so that setting the system
  // time does not distort the percentage.
  const auto now = std::chrono::steady_clock::now();

  // Processor times of the process.
  const auto fields = stat_fields(read_required(proc_root_ + "/self/stat"));
  if (!fields) throw std::runtime_error("Malformed /proc/self/stat");
  sample.cpu_times = {{"user", ticks_field(*fields, 14)},
                      {"system", ticks_field(*fields, 15)},
                      {"children_user", ticks_field(*fields, 16)},
                      {"children_system", ticks_field(*fields, 17)},
                      {"iowait", ticks_field(*fields, 42)}};
  const double cpu_seconds = sample.cpu_times["user"] + sample.cpu_times["system"];
  // The first call has nothing to compare with and leaves cpu_percent as it was built. Later, 1.5
  // s of processor time within 1 s gives 150: several threads can pass 100.
  if (previous_time_) {
    const double wall = std::chrono::duration<double>(now - *previous_time_).count();
    sample.cpu_percent = wall > 0 ? std::max(0.0, cpu_seconds - previous_cpu_seconds_) / wall * 100.0 : 0.0;
  }
  // Stored only after the percentage is worked out, since these values are what the next call
  // subtracts.
  previous_time_ = now;
  previous_cpu_seconds_ = cpu_seconds;

  // Context switches and memory counters.
  static const std::map<std::string_view, std::string_view> kMemoryFields = {
      {"VmRSS", "rss"},   {"VmSize", "vms"},       {"VmData", "data"},    {"VmStk", "stack"},     {"VmExe", "text"},
      {"VmLib", "lib"},   {"RssShmem", "shared"},  {"VmSwap", "swap"},    {"VmHWM", "peak_rss"},  {"VmPeak", "peak_vms"},
      {"RssAnon", "anon"}, {"RssFile", "file"}};
  std::istringstream status(read_required(proc_root_ + "/self/status"));
  for (std::string line; std::getline(status, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key(line.data(), colon);
    std::int64_t value = 0;
    try {
      // stoll skips leading blanks and stops at the unit, so "VmRSS: 2048 kB" gives 2048. Lines
      // whose value is text make it throw and are passed over.
      value = std::stoll(line.substr(colon + 1));
    } catch (const std::exception&) {
      continue;
    }
    if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches") {
      // Both kinds of switch are added into one figure.
      sample.context_switches += value;
    } else if (const auto found = kMemoryFields.find(key); found != kMemoryFields.end()) {
      sample.memory[std::string(found->second)] = value * MemorySize::kb;
    }
  }
  const std::int64_t total = total_memory();
  // Indexing with "rss" adds a 0 entry when the status has no such line, so the percentage is then
  // 0.
  if (total > 0) sample.memory_percent = static_cast<double>(sample.memory["rss"]) / static_cast<double>(total) * 100.0;

  // Per-thread processor times; a thread that ends while it is read is left out.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(proc_root_ + "/self/task", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto text = read_text(entry.path().string() + "/stat");
    if (!text) continue;
    const auto thread_fields = stat_fields(*text);
    if (!thread_fields) continue;
    sample.threads.push_back({static_cast<pid_t>(std::stol(name)), ticks_field(*thread_fields, 14),
                              ticks_field(*thread_fields, 15)});
  }
  // The error is set when the directory could not be opened; the loop above then ran over nothing.
  if (error) throw std::runtime_error(fmt::format("Cannot list the threads: {}", error.message()));

  // The machine's network counters, summed over its interfaces.
  static const char* const kNetworkFields[] = {"bytes_recv", "packets_recv", "errin",  "dropin",
                                               "bytes_sent", "packets_sent", "errout", "dropout"};
  // The zeros go in first, so each of the eight fields is there even when the file cannot be read.
  for (const char* field : kNetworkFields) sample.network[field] = 0;
  if (const auto dev = read_text(proc_root_ + "/net/dev")) {
    std::istringstream lines(*dev);
    for (std::string line; std::getline(lines, line);) {
      // The two heading lines of the file hold no colon and drop out here.
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream in(line.substr(colon + 1));
      std::vector<std::int64_t> values{std::istream_iterator<std::int64_t>(in), {}};
      if (values.size() < 12) continue;
      // Receive counters are columns 0 to 3 and transmit counters 8 to 11, in the order of
      // kNetworkFields; the columns between are not used. Index 11 is why a line needs 12 values.
      const std::size_t at[] = {0, 1, 2, 3, 8, 9, 10, 11};
      for (std::size_t i = 0; i < std::size(at); ++i) sample.network[kNetworkFields[i]] += values[at[i]];
    }
  }
  return sample;
}

// Turns each key's running seconds into the growth over the highest value seen so far. The values
// 2.0, 2.5, missing, 3.0 give 0, 0.5, 0, 0.5: a gap reads as 0, and comparing with the highest
// keeps the return from counting the whole 3.0 again.
std::map<std::string, std::vector<double>> threaded_cpu_deltas(const std::vector<std::map<std::string, double>>& per_sample) {
  std::set<std::string> keys;
  for (const auto& sample : per_sample)
    for (const auto& [key, seconds] : sample) keys.insert(key);
  std::map<std::string, std::vector<double>> deltas;
  std::vector<double> total(per_sample.size(), 0.0);
  for (const std::string& key : keys) {
    std::vector<double>& entries = deltas[key];
    double highest = 0.0;
    for (std::size_t i = 0; i < per_sample.size(); ++i) {
      const auto found = per_sample[i].find(key);
      const double seconds = found == per_sample[i].end() ? 0.0 : found->second;
      // Until a key has shown a time above 0 there is no base to subtract, so the time a thread
      // used before it was first seen is not booked on one sample.
      const double entry = highest == 0.0 ? 0.0 : std::max(0.0, seconds - highest);
      highest = std::max(highest, seconds);
      entries.push_back(entry);
      total[i] += entry;
    }
  }
  // The keys process() builds end in a thread id, so none of them is overwritten by this one. It
  // has an entry per sample even when there are no keys.
  deltas["total"] = std::move(total);
  return deltas;
}

ProcessMetrics::ProcessMetrics(std::int64_t total_memory, int num_cpus) : total_memory_(total_memory), num_cpus_(num_cpus) {}

void ProcessMetrics::add_sample(ProcessSample sample) { samples_.push_back(std::move(sample)); }

std::optional<std::chrono::system_clock::time_point> ProcessMetrics::first_sample_time() const {
  if (samples_.empty()) return std::nullopt;
  return samples_.front().time;
}

void ProcessMetrics::process() {
  // The names are used before the shared mapper is reset on the next line; the other way round,
  // they would be asked of a mapper already reset.
  process(ThreadNameIDMapper::get_shared_instance().thread_names_by_ids());
  ThreadNameIDMapper::reset_shared_instance();
}

void ProcessMetrics::process(const std::map<pid_t, std::string>& thread_names) {
  quarn_assert(!processed_, "The process metrics were processed already");
  // The checks come before any work: a second call would find the samples gone and replace the
  // finished series.
  quarn_assert(!samples_.empty(), "There are no process samples to process");
  using nlohmann::json;
  json timestamps = json::array(), cpu = json::array(), ram = json::array(), ram_percent = json::array(),
       switches = json::array();
  std::vector<std::map<std::string, double>> thread_times;
  for (const ProcessSample& sample : samples_) {
    timestamps.push_back(std::chrono::duration<double>(sample.time.time_since_epoch()).count());
    cpu.push_back(sample.cpu_percent / 100.0);
    // Gives the resident memory in units of MemorySize::mb: 2 percent of a total of 8000 units is
    // 160.
    ram.push_back(sample.memory_percent * (static_cast<double>(total_memory_) / MemorySize::mb) / 100.0);
    ram_percent.push_back(sample.memory_percent / 100.0);
    switches.push_back(sample.context_switches);
    std::map<std::string, double> times;
    for (const ThreadCPUTime& thread : sample.threads) {
      const auto name = thread_names.find(thread.id);
      // The id keeps threads of the same name apart: name "Worker" and id 412 give "Worker412",
      // and a thread without a name is just "412".
      const std::string key = (name == thread_names.end() ? std::string() : name->second) + std::to_string(thread.id);
      times[key] = thread.user_seconds + thread.system_seconds;
    }
    thread_times.push_back(std::move(times));
  }
  const auto threaded = threaded_cpu_deltas(thread_times);
  json lost = json::array();
  const std::vector<double>& threaded_total = threaded.at("total");
  // What the process used beyond the sum of its threads, for example 0.5 less 0.3 gives 0.2. The
  // first entry is 0, because neither side has an earlier sample to compare with. It can fall
  // below 0, as the two sides are read at slightly different moments.
  for (std::size_t i = 0; i < samples_.size(); ++i)
    lost.push_back(i == 0 ? 0.0 : samples_[i].cpu_percent / 100.0 - threaded_total[i]);

  // One series per field; a field a sample lacks reads 0 there.
  const auto split = [this](auto field_of) {
    std::set<std::string> fields;
    for (const ProcessSample& sample : samples_)
      for (const auto& [field, value] : field_of(sample)) fields.insert(field);
    json series = json::object();
    for (const std::string& field : fields) {
      json values = json::array();
      for (const ProcessSample& sample : samples_) {
        const auto& map = field_of(sample);
        const auto found = map.find(field);
        values.push_back(found == map.end() ? 0 : found->second);
      }
      series[field] = std::move(values);
    }
    return series;
  };
  // The lambdas name a reference as their return type; without it, each call would copy the
  // sample's map.
  json cpu_times = split([](const ProcessSample& s) -> const std::map<std::string, double>& { return s.cpu_times; });
  json cpu_total = json::array();
  for (const ProcessSample& sample : samples_) {
    // This adds up all the fields, children and iowait included, so it is wider than the user and
    // system time behind cpu_percent.
    double sum = 0;
    for (const auto& [field, seconds] : sample.cpu_times) sum += seconds;
    cpu_total.push_back(sum);
  }
  cpu_times["total"] = std::move(cpu_total);

  series_ = json{
      {"timestamps", std::move(timestamps)},
      {"total_cpu_percent_metrics", std::move(cpu)},
      {"total_ram_metrics", std::move(ram)},
      {"total_ram_percent_metrics", std::move(ram_percent)},
      {"num_context_switches", std::move(switches)},
      {"threaded_cpu_metrics", threaded},
      {"lost_cpu_metrics", std::move(lost)},
      {"cpu_time_metrics", std::move(cpu_times)},
      {"network_metrics", split([](const ProcessSample& s) -> const std::map<std::string, std::int64_t>& { return s.network; })},
      {"memory_metrics", split([](const ProcessSample& s) -> const std::map<std::string, std::int64_t>& { return s.memory; })},
      {"total_memory", total_memory_},
      {"num_cpus", num_cpus_},
  };
  // The series hold what is needed from here on, so the memory is given up; first_sample_time()
  // has no value after this.
  samples_.clear();
  processed_ = true;
}

// Returns a copy, so a caller can add its own entries, as the monitor does with "events", and
// leave the series unchanged.
nlohmann::json ProcessMetrics::record() const {
  quarn_assert(processed_, "The process metrics are read before they were processed");
  return series_;
}

}  // namespace quarn
