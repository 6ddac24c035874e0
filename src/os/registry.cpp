/*
 * Keeps a registry-like tree of keys and typed values in one JSON file, as a flat object whose
 * member names are full key paths joined by backslashes. Reads load the whole file afresh and hand
 * out a snapshot; changes take a mutex and a file lock, load, edit in memory and write everything
 * back. Paths and names are compared in folded form but stored as first written. A key may exist
 * merely because a deeper path runs through it, so having an entry and existing are different
 * questions here. One hive per root is shared by the process, made on first use and replaceable
 * for a scope.
 */
#include "os/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "os/bounded_json.h"
#include "os/file_io.h"
#include "os/known_folders.h"
#include "os/private_file.h"
#include "os/text.h"

namespace quarn::os {

namespace {

using Json = nlohmann::ordered_json;

std::string fold(std::string_view text) { return ascii_lower(text); }

// "\Software\App\" becomes "Software\App"; separators inside the path are left alone. A path of
// nothing but backslashes becomes empty, which names the root.
std::string trim_key_path(std::string_view key_path) {
  while (!key_path.empty() && key_path.front() == '\\') key_path.remove_prefix(1);
  while (!key_path.empty() && key_path.back() == '\\') key_path.remove_suffix(1);
  return std::string(key_path);
}

// `folded` must be the fold of `path`: lookups compare the one, while the file and callers get the
// other.
struct KeyEntry {
  std::string path;    // as written
  std::string folded;  // for comparisons
  std::vector<RegistryValue> values;
};

// Numbers are accepted beside names so that a type without a name, which value_to_json writes as a
// number, can be loaded again.
int type_from_json(const Json& type) {
  if (type.is_number_integer()) return type.get<int>();
  if (!type.is_string()) throw std::invalid_argument("a value type must be a name or a number");
  static const std::map<std::string, int, std::less<>> kTypes{
      {"REG_NONE", REG_NONE},   {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
      {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
      {"REG_QWORD", REG_QWORD}};
  auto it = kTypes.find(type.get<std::string>());
  if (it == kTypes.end()) throw std::invalid_argument("unknown value type " + type.get<std::string>());
  return it->second;
}

std::vector<std::uint8_t> binary_data(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("binary data must have an even number of hex digits");
  std::optional<std::vector<std::uint8_t>> bytes = bytes_from_hex(hex);
  if (!bytes) throw std::invalid_argument("binary data must be hex digits");
  return *std::move(bytes);
}

// Two digits for each byte, so {0x0a, 0xff} gives "0aff" and the length is even, as binary_data
// demands.
std::string hex_from_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  for (std::uint8_t byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::uint32_t dword_from_json(const Json& data) {
  if (!data.is_number_integer()) throw std::invalid_argument("REG_DWORD data must be a whole number");
  // is_number_integer holds for signed and unsigned numbers alike, so the unsigned ones are taken
  // first and large values never pass through a signed type. 4294967295 is accepted, 4294967296 is
  // refused.
  if (data.is_number_unsigned()) {
    auto value = data.get<std::uint64_t>();
    if (value > 0xFFFFFFFFull) throw std::invalid_argument("REG_DWORD data out of range");
    return static_cast<std::uint32_t>(value);
  }
  auto value = data.get<std::int64_t>();
  // The lower bound admits negative numbers that fit 32 bits: -1 becomes 4294967295, while
  // -2147483649 is refused.
  if (value < INT32_MIN || value > 0xFFFFFFFFll) throw std::invalid_argument("REG_DWORD data out of range");
  return static_cast<std::uint32_t>(value);  // a negative number is its 32-bit two's complement
}

std::vector<std::string> texts_from_json(const Json& data) {
  if (!data.is_array()) throw std::invalid_argument("REG_MULTI_SZ data must be a list of texts");
  std::vector<std::string> texts;
  for (const auto& text : data) {
    if (!text.is_string()) throw std::invalid_argument("REG_MULTI_SZ data must be a list of texts");
    texts.push_back(text.get<std::string>());
  }
  return texts;
}

// Three plain JSON forms imply their type; anything else needs the object form. A bare number
// above 32 bits is refused, not widened to REG_QWORD, and booleans, null and fractions are refused
// as well.
RegistryValue value_from_json(const std::string& name, const Json& json) {
  if (json.is_string()) return {name, json.get<std::string>(), REG_SZ};
  if (json.is_number_integer()) return {name, dword_from_json(json), REG_DWORD};
  if (json.is_array()) return {name, texts_from_json(json), REG_MULTI_SZ};
  if (!json.is_object() || !json.contains("type") || !json.contains("data")) {
    throw std::invalid_argument("a value must be a text, a whole number, a list of texts or {\"type\", \"data\"}");
  }
  int type = type_from_json(json["type"]);
  const Json& data = json["data"];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (!data.is_string()) throw std::invalid_argument("text data expected");
      return {name, data.get<std::string>(), type};
    case REG_DWORD:
      return {name, dword_from_json(data), type};
    case REG_QWORD:
      if (!data.is_number_integer()) throw std::invalid_argument("REG_QWORD data must be a whole number");
      // A negative number becomes its 64-bit two's complement: -1 is stored as
      // 18446744073709551615.
      return {name, data.is_number_unsigned() ? data.get<std::uint64_t>()
                                              : static_cast<std::uint64_t>(data.get<std::int64_t>()),
              type};
    case REG_MULTI_SZ:
      return {name, texts_from_json(data), type};
    default:
      // REG_BINARY, REG_NONE and types without a name all carry raw bytes; check_value_shape has
      // the same default, and the two must stay in step.
      if (!data.is_string()) throw std::invalid_argument("binary data must be a text of hex digits");
      return {name, binary_data(data.get<std::string>()), type};
  }
}

// REG_SZ alone goes back to its short form. A bare 5 read from the file is therefore written back
// as an object with type REG_DWORD and data 5.
Json value_to_json(const RegistryValue& value) {
  if (value.type == REG_SZ && std::holds_alternative<std::string>(value.data)) return std::get<std::string>(value.data);
  Json json = Json::object();
  json["type"] = std::string(registry_type_name(value.type));
  // An empty name means the type has none, so its number replaces the empty text just stored.
  if (registry_type_name(value.type).empty()) json["type"] = value.type;
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        // The library would turn a byte vector into a list of numbers, which value_from_json
        // refuses for binary types; hence the hex text.
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          json["data"] = hex_from_bytes(data);
        } else {
          json["data"] = data;
        }
      },
      value.data);
  return json;
}

// Keeps the data's form consistent with the type, so that reads return what the type promises.
void check_value_shape(const RegistryValue& value) {
  // A mismatch let through here could make the whole file unloadable: bytes under REG_DWORD would
  // be written as hex text, which dword_from_json refuses on the next load. set_value checks
  // before it takes a lock, so a refused value leaves the file untouched.
  bool ok = false;
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: ok = std::holds_alternative<std::string>(value.data); break;
    case REG_DWORD: ok = std::holds_alternative<std::uint32_t>(value.data); break;
    case REG_QWORD: ok = std::holds_alternative<std::uint64_t>(value.data); break;
    case REG_MULTI_SZ: ok = std::holds_alternative<std::vector<std::string>>(value.data); break;
    default: ok = std::holds_alternative<std::vector<std::uint8_t>>(value.data); break;
  }
  if (!ok) throw RegistryError(EINVAL, fmt::format("Data of value {} does not match its type {}", value.name, value.type));
}

// Owns copies of everything it reports, so it needs no lock and an index loop sees a fixed list;
// later changes to the file show up only in a newly opened key.
class FileRegistryKey final : public RegistryKey {
 public:
  FileRegistryKey(std::string path, std::vector<RegistryValue> values, std::vector<std::string> subkeys)
      : path_(std::move(path)), values_(std::move(values)), subkeys_(std::move(subkeys)) {}

  const std::string& path() const override { return path_; }
  std::size_t value_count() const override { return values_.size(); }
  // An index past the end gives no value, which lets a caller count up from 0 until nothing comes
  // back.
  std::optional<RegistryValue> enum_value(std::size_t index) const override {
    if (index >= values_.size()) return std::nullopt;
    return values_[index];
  }
  std::size_t subkey_count() const override { return subkeys_.size(); }
  std::optional<std::string> enum_subkey(std::size_t index) const override {
    if (index >= subkeys_.size()) return std::nullopt;
    return subkeys_[index];
  }
  RegistryValue query_value(std::string_view name) const override {
    std::string folded = fold(name);
    for (const auto& value : values_) {
      if (fold(value.name) == folded) return value;
    }
    throw RegistryValueNotFoundError(path_, std::string(name));
  }

 private:
  std::string path_;
  std::vector<RegistryValue> values_;
  std::vector<std::string> subkeys_;
};

// True for strict descendants only. The separator test keeps "software\app2" from counting as
// below "software\app", and the length test asks for at least one character after the separator.
// Under the empty root every path but the root itself counts.
bool is_below(const std::string& folded_path, const std::string& folded_parent) {
  if (folded_parent.empty()) return !folded_path.empty();
  return folded_path.size() > folded_parent.size() + 1 && folded_path.compare(0, folded_parent.size(), folded_parent) == 0 &&
         folded_path[folded_parent.size()] == '\\';
}

}  // namespace

std::string_view registry_root_name(RegistryRoot root) noexcept {
  return root == RegistryRoot::HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string_view registry_type_name(int type) noexcept {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return {};
  }
}

// A list of a and b gives "[a, b]". The items are not quoted, so an item holding a comma cannot be
// told from two items.
std::string registry_data_to_string(const RegistryData& data) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return fmt::format("[{}]", fmt::join(value, ", "));
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          return hex_from_bytes(value);
        } else {
          return std::to_string(value);
        }
      },
      data);
}

// This error and the one for a missing value carry the same codes, so a caller tells them apart by
// exception type or message.
RegistryKeyNotFoundError::RegistryKeyNotFoundError(const std::string& key_path)
    : RegistryError(ENOENT, fmt::format("Registry key not found: {}", key_path), key_path, kWinErrorFileNotFound) {}

RegistryValueNotFoundError::RegistryValueNotFoundError(const std::string& key_path, const std::string& value_name)
    : RegistryError(ENOENT, fmt::format("Registry value not found: {}\\{}", key_path, value_name), key_path,
                    kWinErrorFileNotFound) {}

RegistryCorruptError::RegistryCorruptError(const std::filesystem::path& file, const std::string& reason)
    : RegistryError(EINVAL, fmt::format("Registry file {} is corrupt: {}", file.string(), reason), file.string(),
                    kWinErrorInvalidData) {}

// Entries stay in file order and are searched one by one. load, create_key and set_value each look
// for the folded path before adding, which keeps it unique.
struct RegistryHive::Contents {
  std::vector<KeyEntry> keys;

  // Finds explicit entries only; null may also mean a key that exists through its subkeys. The
  // pointer is good until `keys` next changes.
  const KeyEntry* find(const std::string& folded) const {
    for (const auto& key : keys) {
      if (key.folded == folded) return &key;
    }
    return nullptr;
  }
  KeyEntry* find(const std::string& folded) {
    return const_cast<KeyEntry*>(static_cast<const Contents*>(this)->find(folded));
  }
  // With "Software\App\Sync" as the only entry, "Software\App" exists too, although `find` gives
  // null for it. The root exists even in an empty registry.
  bool exists(const std::string& folded) const {
    if (folded.empty()) return true;
    return std::any_of(keys.begin(), keys.end(),
                       [&](const KeyEntry& key) { return key.folded == folded || is_below(key.folded, folded); });
  }
  // Cuts out the path component right after the parent. For parent "software" and key
  // "Software\App\Sync", `skip` is 9, `end` is 12 and the name is "App". Offsets from the folded
  // parent are used on the unfolded path, so folding must not change lengths. Deeper keys repeat a
  // name; the first spelling is kept.
  std::vector<std::string> subkeys(const std::string& folded) const {
    std::vector<std::string> names;
    std::vector<std::string> folded_names;
    std::size_t skip = folded.empty() ? 0 : folded.size() + 1;
    for (const auto& key : keys) {
      if (!is_below(key.folded, folded)) continue;
      std::size_t end = key.path.find('\\', skip);
      std::string name = key.path.substr(skip, end == std::string::npos ? std::string::npos : end - skip);
      std::string folded_name = fold(name);
      if (std::find(folded_names.begin(), folded_names.end(), folded_name) != folded_names.end()) continue;
      folded_names.push_back(folded_name);
      names.push_back(name);
    }
    return names;
  }
};

RegistryHive::RegistryHive(RegistryHiveOptions options) : options_(std::move(options)) {}

// Hands each warning out once: the exchange empties the slot under the mutex.
std::optional<std::string> RegistryHive::take_ignored_file_warning() const {
  std::lock_guard lock(warning_mutex_);
  return std::exchange(pending_warning_, std::nullopt);
}

// A missing or blank file is an empty registry. Beyond that the outcome depends on
// `required_owner`: with it set, a file that is unreadable, malformed or wrongly owned is ignored
// with a warning; without it, the same trouble throws.
RegistryHive::Contents RegistryHive::load() const {
  Contents contents;
  // Hives load on every read, so a reason equal to the last one is not queued again; otherwise one
  // bad file would warn at each access.
  auto ignore = [&](const std::string& reason) {
    std::lock_guard lock(warning_mutex_);
    if (last_warning_ != reason) {
      last_warning_ = reason;
      pending_warning_ = fmt::format("Ignoring registry file {}: {}", options_.file.string(), reason);
    }
    return Contents{};
  };

  int fd = ::open(options_.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return contents;
    if (options_.required_owner) return ignore(fmt::format("cannot be opened: {}", std::strerror(errno)));
    raise_last_os_error("Cannot open the registry file", options_.file.string());
  }
  struct stat st {};
  std::string text;
  // Type, owner and mode are taken from the open descriptor, so they describe the very file whose
  // bytes are read below, even if the path is replaced meanwhile.
  bool read_ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // With the right owner, mode 0644 passes and 0664 does not, because the group could write.
  if (read_ok && options_.required_owner &&
      (st.st_uid != *options_.required_owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    ::close(fd);
    return ignore(fmt::format("owned by uid {} with mode {:o}; it must be owned by uid {} and writable by its owner only",
                              st.st_uid, st.st_mode & 07777, *options_.required_owner));
  }
  if (read_ok) {
    char buffer[8192];
    // 0 marks the end of the file. After EINTR, `continue` evaluates the loop condition again and
    // so repeats the read.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        read_ok = false;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!read_ok) {
    if (options_.required_owner) return ignore("not a readable regular file");
    throw RegistryCorruptError(options_.file, "not a readable regular file");
  }

  try {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return contents;
    Json json = parse_bounded_json<Json>(text);
    if (!json.is_object()) throw std::invalid_argument("the file must hold one JSON object of keys");
    for (const auto& [key_path, values] : json.items()) {
      if (!values.is_object()) throw std::invalid_argument(fmt::format("key {} must be an object of values", key_path));
      KeyEntry entry{trim_key_path(key_path), fold(trim_key_path(key_path)), {}};
      for (const auto& [name, value] : values.items()) entry.values.push_back(value_from_json(name, value));
      // Spellings such as "Software\App" and "\software\app\" meet in one entry. The first
      // spelling stays and the later values are appended to its list.
      if (KeyEntry* existing = contents.find(entry.folded)) {
        for (auto& value : entry.values) existing->values.push_back(std::move(value));
      } else {
        contents.keys.push_back(std::move(entry));
      }
    }
  } catch (const std::exception& error) {
    // `ignore` returns fresh contents, so keys parsed before the error are dropped and a damaged
    // file never counts in part.
    if (options_.required_owner) return ignore(fmt::format("cannot be parsed: {}", error.what()));
    throw RegistryCorruptError(options_.file, error.what());
  }
  {
    // After a good load the same reason counts as news again and will be reported if it comes
    // back.
    std::lock_guard lock(warning_mutex_);
    last_warning_.clear();
  }
  return contents;
}

// The text is complete before the file is touched: if `dump` throws, as it does for invalid UTF-8,
// the old file remains.
void RegistryHive::store(const Contents& contents) {
  Json json = Json::object();
  for (const auto& key : contents.keys) {
    Json values = Json::object();
    for (const auto& value : key.values) values[value.name] = value_to_json(value);
    json[key.path] = std::move(values);
  }
  std::string text = json.dump(2) + "\n";

  write_private_file(options_.file, text);
}

// Applies `change` to freshly loaded contents and stores the result. The mutex orders the threads
// using this hive, the file lock orders other processes and other hives on the same file. Loading
// has to come after both, or a change made by another writer in between would be lost. If `change`
// throws, nothing is stored.
template <typename Change>
void RegistryHive::modify(Change&& change) {
  if (!options_.writable) {
    throw RegistryError(EACCES, fmt::format("Registry file {} is read-only", options_.file.string()),
                        options_.file.string(), kWinErrorAccessDenied);
  }
  std::lock_guard lock(write_mutex_);
  auto folder = options_.file.parent_path();
  // The lock file lives in this folder, so the folder must exist before the lock can be taken,
  // earlier than write_private_file would make it.
  if (!folder.empty()) make_private_folders(folder);
  // The lock sits on a file of its own because `store` replaces the registry file by rename; a
  // lock on the old file would not hold back a writer that opens the new one.
  std::string lock_path = options_.file.string() + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) raise_last_os_error("Cannot lock the registry file", lock_path);
  while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Closing the descriptor releases the lock, so it must happen on the throwing path too;
  // otherwise the next change would wait on it forever.
  try {
    Contents contents = load();
    change(contents);
    store(contents);
  } catch (...) {
    ::close(lock_fd);
    throw;
  }
  ::close(lock_fd);
}

std::unique_ptr<RegistryKey> RegistryHive::open_key(std::string_view key_path) const {
  Contents contents = load();
  std::string path = trim_key_path(key_path);
  std::string folded = fold(path);
  // Existence is settled first, since a null from `find` is no proof of absence. A key without an
  // entry of its own is returned with the caller's spelling, no values and its subkeys.
  if (!contents.exists(folded)) throw RegistryKeyNotFoundError(path);
  const KeyEntry* entry = contents.find(folded);
  return std::make_unique<FileRegistryKey>(entry ? entry->path : path,
                                           entry ? entry->values : std::vector<RegistryValue>{},
                                           contents.subkeys(folded));
}

bool RegistryHive::key_exists(std::string_view key_path) const { return load().exists(fold(trim_key_path(key_path))); }

void RegistryHive::create_key(std::string_view key_path) {
  std::string path = trim_key_path(key_path);
  modify([&](Contents& contents) {
    // A key that so far existed only through its subkeys gets its own entry here and then outlives
    // them. Missing parents need no entries.
    if (!contents.find(fold(path))) contents.keys.push_back({path, fold(path), {}});
  });
}

void RegistryHive::set_value(std::string_view key_path, const RegistryValue& value) {
  check_value_shape(value);
  std::string path = trim_key_path(key_path);
  modify([&](Contents& contents) {
    KeyEntry* entry = contents.find(fold(path));
    if (!entry) {
      contents.keys.push_back({path, fold(path), {}});
      // The pointer is taken after push_back, which may move the whole vector.
      entry = &contents.keys.back();
    }
    std::string folded_name = fold(value.name);
    auto it = std::find_if(entry->values.begin(), entry->values.end(),
                           [&](const RegistryValue& v) { return fold(v.name) == folded_name; });
    if (it != entry->values.end()) {
      // The name is left alone, so the spelling first used survives an update made in other letter
      // case.
      it->data = value.data;
      it->type = value.type;
    } else {
      entry->values.push_back(value);
    }
  });
}

void RegistryHive::delete_value(std::string_view key_path, std::string_view value_name) {
  std::string path = trim_key_path(key_path);
  modify([&](Contents& contents) {
    KeyEntry* entry = contents.find(fold(path));
    if (!entry) {
      // A key known only through its subkeys holds no values, so the missing value is reported
      // there, not a missing key.
      if (!contents.exists(fold(path))) throw RegistryKeyNotFoundError(path);
      throw RegistryValueNotFoundError(path, std::string(value_name));
    }
    std::string folded_name = fold(value_name);
    auto it = std::find_if(entry->values.begin(), entry->values.end(),
                           [&](const RegistryValue& v) { return fold(v.name) == folded_name; });
    if (it == entry->values.end()) throw RegistryValueNotFoundError(path, std::string(value_name));
    // Removing the last value leaves the key in place, empty.
    entry->values.erase(it);
  });
}

void RegistryHive::delete_key(std::string_view key_path) {
  std::string path = trim_key_path(key_path);
  std::string folded = fold(path);
  // Every non-empty path is below the empty one, so letting the root through would erase all those
  // keys.
  if (folded.empty()) throw RegistryError(EINVAL, "The root key cannot be deleted", {}, kWinErrorAccessDenied);
  modify([&](Contents& contents) {
    if (!contents.exists(folded)) throw RegistryKeyNotFoundError(path);
    std::erase_if(contents.keys,
                  [&](const KeyEntry& key) { return key.folded == folded || is_below(key.folded, folded); });
    // The parent stays, as it does on Windows, even when it only existed as the path to this key.
    std::size_t last = path.rfind('\\');
    // If "Software\App\Sync" was the only entry, "Software\App" would vanish with it and so gets
    // an entry, which in turn keeps "Software" existing. A top-level key has no separator and
    // needs nothing, as the root exists anyway.
    if (last != std::string::npos && !contents.exists(fold(path.substr(0, last)))) {
      contents.keys.push_back({path.substr(0, last), fold(path.substr(0, last)), {}});
    }
  });
}

// A variable that is set but empty counts as unset. The override changes the path only:
// make_default_hive puts the same owner rule on the machine file wherever it lies.
std::filesystem::path default_registry_file(RegistryRoot root) {
  if (root == RegistryRoot::HKEY_LOCAL_MACHINE) {
    const char* file = std::getenv("QUARN_HKLM_REGISTRY_FILE");
    return file && *file ? std::filesystem::path(file) : std::filesystem::path("/etc/quarn-sync/registry.json");
  }
  const char* file = std::getenv("QUARN_HKCU_REGISTRY_FILE");
  if (file && *file) return file;
  auto config = roaming_app_data_folder();
  // Opening an empty path fails with ENOENT, which `load` takes for a missing file, so reads find
  // an empty registry.
  if (!config) return {};
  return std::filesystem::path(*config) / "quarn-sync" / "registry.json";
}

namespace {

// A null slot means that the default hive is still to be made.
struct Hives {
  std::mutex mutex;
  std::shared_ptr<RegistryHive> machine;
  std::shared_ptr<RegistryHive> user;

  // Returns a reference into the shared state, so `mutex` must be held for as long as it is used.
  std::shared_ptr<RegistryHive>& slot(RegistryRoot root) {
    return root == RegistryRoot::HKEY_LOCAL_MACHINE ? machine : user;
  }
};

Hives& hives() {
  static Hives instance;
  return instance;
}

// The machine hive is read-only and accepts only a file owned by uid 0; trouble with it becomes a
// warning. The user hive is writable and has no owner rule, so the same trouble throws.
std::shared_ptr<RegistryHive> make_default_hive(RegistryRoot root) {
  if (root == RegistryRoot::HKEY_LOCAL_MACHINE) {
    return std::make_shared<RegistryHive>(RegistryHiveOptions{
        .file = default_registry_file(root), .writable = false, .required_owner = uid_t{0}});
  }
  return std::make_shared<RegistryHive>(RegistryHiveOptions{.file = default_registry_file(root), .writable = true});
}

}  // namespace

// Creating under the lock gives all threads the same hive, on whose write mutex they depend. The
// environment is read when the hive is made; later changes to it have no effect on that hive.
std::shared_ptr<RegistryHive> registry_hive(RegistryRoot root) {
  auto& all = hives();
  std::lock_guard lock(all.mutex);
  auto& slot = all.slot(root);
  if (!slot) slot = make_default_hive(root);
  return slot;
}

// Callers that already hold the earlier hive keep using it; only later lookups get the new one. A
// null `hive` makes the next lookup create the default.
ScopedRegistryHiveOverride::ScopedRegistryHiveOverride(RegistryRoot root, std::shared_ptr<RegistryHive> hive)
    : root_(root) {
  auto& all = hives();
  std::lock_guard lock(all.mutex);
  previous_ = std::exchange(all.slot(root), std::move(hive));
}

// Overrides of one root must end in reverse order, since each puts back what it found: if the
// outer one ended first, the inner would later reinstate the outer's hive.
ScopedRegistryHiveOverride::~ScopedRegistryHiveOverride() {
  auto& all = hives();
  std::lock_guard lock(all.mutex);
  all.slot(root_) = std::move(previous_);
}

}  // namespace quarn::os
