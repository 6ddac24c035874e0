/*
 * Implements what the states of every side share: packed storage of the common fields, hashing of
 * native ids, comparison, changed copies and the log text. The constructor packs optional fields
 * into small integers, interned pointers and a compact checksum, and the getters unpack them
 * again. For a changed copy, a side's class unpacks the common fields, applies the changes and
 * builds a new state from the result. InternedText shares one locked pool across the process,
 * while each CompactChecksum owns its own heap text.
 */
#include "sync/core/native_state.h"

#include <cstring>
#include <mutex>
#include <unordered_set>
#include <variant>

#include "desktop_utils/errors.h"
#include "desktop_utils/file_utils.h"

namespace quarn {

namespace {

// The result depends on the order of the arguments, so callers that must agree on a hash have to
// combine the same parts in the same order.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The syncability members by index; the packed form of a state keeps the index.
constexpr std::array<std::string_view, 3> kSyncabilities{ItemSyncability::SYNCABLE, ItemSyncability::IGNORABLE,
                                                         ItemSyncability::UNSUPPORTED};

// syncability() uses the index to look the name up again, so both rely on the order of
// kSyncabilities: IGNORABLE packs as 1. An unknown name throws, and -1 stays free to mean none.
std::int8_t syncability_index(std::string_view value) {
  for (std::size_t i = 0; i < kSyncabilities.size(); ++i) {
    if (kSyncabilities[i] == value) return static_cast<std::int8_t>(i);
  }
  throw ValueError(fmt::format("'{}' is not an item syncability", value));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string optional_text(const std::optional<std::string>& text) { return text ? *text : "None"; }

}  // namespace

std::size_t native_id_hash(const LocalNativeID& id) noexcept {
  std::size_t seed = combine(std::hash<std::uint64_t>{}(id.inode), static_cast<std::size_t>(id.native_item_type));
  // A missing creation time skips the step instead of counting as 0.
  if (id.content_created_at) seed = combine(seed, std::hash<std::int64_t>{}(*id.content_created_at));
  return seed;
}

std::size_t native_id_hash(std::string_view quarn_id, int native_item_type) noexcept {
  return combine(std::hash<std::string_view>{}(quarn_id), static_cast<std::size_t>(native_item_type) + 1000003U);
}

std::size_t native_id_hash(const NativeID& id) noexcept {
  if (const auto* local = std::get_if<LocalNativeID>(&id)) return native_id_hash(*local);
  // std::get throws on another alternative, which would end the process because this function is
  // noexcept.
  const auto& quarn = std::get<QuarnNativeID>(id);
  return native_id_hash(quarn.quarn_id, quarn.native_item_type);
}

InternedText::InternedText(std::string_view text) {
  static std::mutex mutex;  // guards pool
  static auto* pool = new std::unordered_set<std::string>();
  std::lock_guard lock(mutex);
  // emplace returns the existing element for a known text, and elements of an unordered_set keep
  // their address when it grows. Equal texts therefore share one pointer, which is what lets
  // operator== compare pointers alone.
  text_ = &*pool->emplace(text).first;
}

CompactChecksum::CompactChecksum(const std::optional<std::string>& text) {
  if (!text) return;
  if (text->size() == 40) {
    std::array<std::uint8_t, 20> digest{};
    bool hex = true;
    bool upper = false;
    bool lower = false;
    for (std::size_t i = 0; i < 40 && hex; ++i) {
      const int digit = hex_digit((*text)[i]);
      if (digit < 0) {
        hex = false;
        break;
      }
      if ((*text)[i] >= 'A' && (*text)[i] <= 'F') upper = true;
      if ((*text)[i] >= 'a' && (*text)[i] <= 'f') lower = true;
      // The even character fills the high half of a byte and the odd one the low half: "4f" gives
      // 0x40, then 0x4f.
      digest[i / 2] = static_cast<std::uint8_t>(digest[i / 2] | (digit << (i % 2 == 0 ? 4 : 0)));
    }
    // A text of mixed case does not come back the same from the bytes: keep it as text.
    if (hex && !(upper && lower)) {
      bytes_ = digest;
      kind_ = Kind::SHA1;
      // value() needs the case to give back the same text. A text of decimal digits alone leaves
      // this false, and either case would spell it alike.
      upper_case_ = upper;
      return;
    }
  }
  char* copy = new char[text->size() + 1];
  std::memcpy(copy, text->c_str(), text->size() + 1);
  set_text(copy);
  kind_ = Kind::TEXT;
}

// Meaningful only while kind_ is TEXT. The pointer is copied out with memcpy because bytes_ has no
// pointer alignment.
char* CompactChecksum::text() const {
  char* text = nullptr;
  std::memcpy(&text, bytes_.data(), sizeof(text));
  return text;
}

// Does not free an earlier text, so call reset() first if there may be one.
void CompactChecksum::set_text(char* text) { std::memcpy(bytes_.data(), &text, sizeof(text)); }

// Starts as NONE because the assignment calls reset(), which must find nothing to free.
CompactChecksum::CompactChecksum(const CompactChecksum& other) : kind_(Kind::NONE) { *this = other; }

CompactChecksum& CompactChecksum::operator=(const CompactChecksum& other) {
  // Without this check, reset() would free the very text that is to be copied.
  if (this == &other) return *this;
  reset();
  if (other.kind_ == Kind::SHA1) {
    bytes_ = other.bytes_;
  } else if (other.kind_ == Kind::TEXT) {
    const std::size_t length = std::strlen(other.text());
    char* copy = new char[length + 1];
    std::memcpy(copy, other.text(), length + 1);
    set_text(copy);
  }
  // Set last: if the allocation above throws, the object is still a valid empty checksum.
  kind_ = other.kind_;
  upper_case_ = other.upper_case_;
  return *this;
}

CompactChecksum::~CompactChecksum() { reset(); }

void CompactChecksum::reset() {
  if (kind_ == Kind::TEXT) delete[] text();
  // Prevents a second delete of the same text; the bytes left behind are not read while the kind
  // is NONE.
  kind_ = Kind::NONE;
}

std::optional<std::string> CompactChecksum::value() const {
  switch (kind_) {
    case Kind::NONE:
      return std::nullopt;
    case Kind::TEXT:
      return std::string(text());
    case Kind::SHA1: {
      const char* digits = upper_case_ ? "0123456789ABCDEF" : "0123456789abcdef";
      std::string text(40, '0');
      for (std::size_t i = 0; i < 20; ++i) {
        // The reverse of the packing in the constructor: 0x4f becomes '4' and then 'f'.
        text[2 * i] = digits[bytes_[i] >> 4];
        text[2 * i + 1] = digits[bytes_[i] & 0xF];
      }
      return text;
    }
  }
  return std::nullopt;
}

// Equality follows the exact text, case included: the same digits in upper and in lower case are
// different checksums.
bool CompactChecksum::operator==(const CompactChecksum& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::NONE:
      return true;
    case Kind::SHA1:
      return bytes_ == other.bytes_ && upper_case_ == other.upper_case_;
    case Kind::TEXT:
      return std::strcmp(text(), other.text()) == 0;
  }
  return false;
}

NativeState::NativeState(const NativeStateCommonFields& fields)
    : name_(fields.name), size_(fields.size.value_or(0)), checksum_(fields.checksum) {
  if (fields.item_type) item_type_ = static_cast<std::int8_t>(item_type_value(*fields.item_type));
  if (fields.is_deleted) is_deleted_ = *fields.is_deleted ? 1 : 0;
  // Tells a missing size from a real size of 0, since size_ is 0 in both cases.
  has_size_ = fields.size.has_value();
  if (fields.syncability) {
    syncability_ = syncability_index(fields.syncability->value());
    if (fields.syncability->reason()) syncability_reason_ = InternedText(*fields.syncability->reason());
  }
}

std::optional<ItemType> NativeState::item_type() const {
  if (item_type_ < 0) return std::nullopt;
  return item_type_ == 0 ? ItemType::FILE : ItemType::FOLDER;
}

std::optional<std::int64_t> NativeState::size() const {
  return has_size_ ? std::optional<std::int64_t>(size_) : std::nullopt;
}

// Three states in one byte: -1 is unknown, 0 is false and 1 is true.
std::optional<bool> NativeState::is_deleted() const {
  return is_deleted_ < 0 ? std::nullopt : std::optional<bool>(is_deleted_ == 1);
}

std::optional<SyncabilityValue> NativeState::syncability() const {
  if (syncability_ < 0) return std::nullopt;
  const std::string_view value = kSyncabilities[static_cast<std::size_t>(syncability_)];
  if (syncability_reason_.has_value()) return SyncabilityValue(value, syncability_reason_.value());
  return SyncabilityValue(value);
}

NativeStateCommonFields NativeState::common_fields() const {
  // The values are matched by position, so their order must follow the members of
  // NativeStateCommonFields.
  return {item_type(), name_, size(), is_deleted(), syncability(), checksum()};
}

NativeStateCommonFields NativeState::changed_common_fields(const NativeStateChanges& changes) const {
  NativeStateCommonFields fields = common_fields();
  // With a size of 10, an unchanged field keeps 10, a field given empty becomes none, and a given
  // 20 replaces it.
  auto apply = [](auto& target, const auto& change) {
    if (change.is_not_changed()) return;
    target = change.optional();
  };
  apply(fields.item_type, changes.item_type);
  // The name is not optional, so clearing it yields an empty text.
  if (!changes.name.is_not_changed()) fields.name = changes.name.optional().value_or("");
  apply(fields.size, changes.size);
  apply(fields.is_deleted, changes.is_deleted);
  apply(fields.syncability, changes.syncability);
  apply(fields.checksum, changes.checksum);
  return fields;
}

// Native ids and the side's own fields are not compared here; that is left to the side's equals().
bool NativeState::common_fields_equal(const NativeState& other) const {
  return item_type_ == other.item_type_ && name_ == other.name_ && has_size_ == other.has_size_ &&
         (!has_size_ || size_ == other.size_) && is_deleted_ == other.is_deleted_ &&
         syncability_ == other.syncability_ && syncability_reason_ == other.syncability_reason_ &&
         checksum_ == other.checksum_;
}

// Only these four fields decide, so a renamed or moved file can still have the same content.
bool NativeState::has_same_content(const NativeState& other) const {
  const NativeStateChanges mine = content_info();
  const NativeStateChanges theirs = other.content_info();
  return mine.native_id == theirs.native_id && mine.size == theirs.size && mine.checksum == theirs.checksum &&
         mine.content_updated_at == theirs.content_updated_at;
}

bool NativeState::occupies_location(const FSShadow&) const { return !deleted(); }

std::shared_ptr<const NativeState> NativeState::copy_with_content_info(const NativeState& other) const {
  return copy_with_changes(other.content_info());
}

std::shared_ptr<const NativeState> NativeState::copy_with_temporary_name() const {
  return copy_with_changes(NativeStateChanges{.name = get_temporary_name(name_)});
}

std::string NativeState::to_string() const {
  std::optional<std::string> native;
  // native_id() raises for a state without an id, so it is asked first.
  if (has_native_id()) native = quarn::to_string(native_id());
  const std::optional<NativeID> parent = parent_native_id();
  const std::optional<SyncabilityValue> sync = syncability();
  // Nothing separates the checksum from side_fields_text(), so that text has to bring its own
  // leading separator.
  return fmt::format(
      "<{} native_id: {}; parent_native_id: {}; name: {}; item_type: {}; size: {}; is_deleted: {}; syncability: {}; "
      "checksum: {}{}>",
      class_name(), optional_text(native), parent ? quarn::to_string(*parent) : "None", name_,
      item_type_ < 0 ? "None" : std::to_string(item_type_), has_size_ ? std::to_string(size_) : "None",
      is_deleted_ < 0 ? "None" : (is_deleted_ == 1 ? "True" : "False"),
      sync ? std::string(sync->value()) : "None", optional_text(checksum()), side_fields_text());
}

void NativeState::raise_foreign_native_id(std::string_view field) const {
  throw TypeError(fmt::format("{} of a {} must be a native id of its side", field, class_name()));
}

void raise_unknown_native_state_field(std::string_view class_name, std::string_view field_name) {
  throw AttributeError(fmt::format("{} has no field '{}'", class_name, field_name));
}

}  // namespace quarn
