/*
 * Builds the next conflict-copy name for a path, finds the copy numbered one lower, and renames an
 * item out of the way. Both directions rest on one numbering: the first copy carries no number and
 * the second carries 2. A name is split into its parts, the number is moved, and the parts are
 * joined again behind the unchanged folder. The lookup judges the name first and reads file
 * contents last. The rename probes for a free name and then refuses to replace, since the name may
 * be taken in between.
 */
#include "util/conflict_copies.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "desktop_utils/file_utils.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "os/file_tree.h"
#include "util/fs_errors.h"
#include "util/path_components.h"
#include "util/sync_root.h"
#include "util/sync_root_paths.h"

namespace quarn {

namespace {

// Python's splitext of one name: the extension starts at the last "." that is not among the
// name's leading dots (".bashrc" has none).
std::pair<std::string, std::string> split_extension(std::string_view name) {
  // "report.tar.gz" splits into "report.tar" and ".gz". A name made only of dots, or with no dot,
  // stays whole with an empty extension.
  const auto first_other = name.find_first_not_of('.');
  const auto dot = name.rfind('.');
  if (first_other == std::string_view::npos || dot == std::string_view::npos || dot < first_other)
    return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// An absent count and an unreadable one both give no value, so a caller that must tell them apart
// has to look at the optional text as well.
std::optional<std::int64_t> parse_count(const std::optional<std::string>& count) {
  if (!count) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(count->data(), count->data() + count->size(), value);
  // The whole text must be a number that fits 64 bits: "12" passes, while "12a", an empty text and
  // a number too large do not.
  if (error != std::errc() || end != count->data() + count->size()) return std::nullopt;
  return value;
}

// The relative path of the copy numbered one lower than a numbered conflict copy of a file (no
// number for copy 2); no value for a folder or a path that is not a numbered copy.
std::optional<std::string> previous_conflict_copy_of_a_file(std::string_view conflict_path,
                                                            const LocalNativeID& source_native_id) {
  if (source_native_id.native_item_type != NativeItemType::FILE) return std::nullopt;
  const auto [folder, last] = split_last_component(conflict_path);
  const auto parsed = parse_conflict_name(last);
  if (!parsed || !parsed->count) return std::nullopt;
  const auto count = parse_count(parsed->count);
  if (!count) return std::nullopt;
  // Copy 3 leads to copy 2, and copy 2 to the name without a number, because the first copy is
  // never written with a 1.
  return folder + build_conflict_name({.item_name = parsed->name,
                                       .suffix = parsed->suffix,
                                       .extension = parsed->extension.value_or(""),
                                       .index = *count > 2 ? std::to_string(*count - 1) : std::string()});
}

// `previous` when it is a regular file, not the source itself and of the source's contents.
std::optional<std::string> previous_copy_if_same_contents(const std::string& previous, std::string_view source_path,
                                                          const std::string& sync_root_sys_path,
                                                          const PathProbe& probe) {
  namespace fs = std::filesystem;
  const std::string previous_sys_path = get_sys_path_from_relative_path(previous, sync_root_sys_path);
  const std::string source_sys_path = get_sys_path_from_relative_path(source_path, sync_root_sys_path);
  // The cheap checks come first, because hashing reads both files and needs the previous copy to
  // be a regular file.
  if (!probe.is_regular_file(previous_sys_path)) return std::nullopt;
  // Without this check a source that is itself the previous copy would match its own hash. The
  // comparison works on the path text, so symbolic links are not resolved.
  if (fs::path(previous_sys_path).lexically_normal() == fs::path(source_sys_path).lexically_normal())
    return std::nullopt;
  if (probe.file_sha1(previous_sys_path) != probe.file_sha1(source_sys_path)) return std::nullopt;
  return previous;
}

}  // namespace

std::string get_conflict_name(const std::string& sys_path, ItemType item_type, std::string_view suffix,
                              std::optional<int> starting_index, const PathProbe& probe) {
  quarn_assert(!suffix.empty(), "The conflict suffix must not be empty");
  quarn_assert(enum_contains<ItemType>(item_type), "{} is not an ItemType", item_type);
  const std::string path(without_trailing_separators(sys_path));
  const auto [folder, last] = split_last_component(path);

  std::string name;
  std::string extension;
  std::int64_t count = 0;
  const auto parsed = parse_conflict_copy_name(last, suffix);
  const auto parsed_count = parsed ? parse_count(parsed->count) : std::nullopt;
  // A copy whose number cannot be read falls through and is treated as an ordinary name, which
  // then gets a suffix of its own.
  if (parsed && (parsed_count || !parsed->count)) {
    name = folder + parsed->name;
    extension = parsed->extension.value_or("");
    // The count is the number of the copy already there, so an unnumbered copy counts as 1:
    // "report (Ann).doc" goes on to "report (Ann 2).doc", and copy 2 to copy 3.
    count = parsed_count.value_or(1);
  } else if (item_type == ItemType::FILE) {
    auto [stem, ext] = split_extension(last);
    name = folder + stem;
    extension = ext;
  } else {
    // A folder keeps its dots in the name, so the suffix goes after all of "v1.2" and not before
    // ".2".
    name = path;
  }
  // A given index replaces the number read from the name: 0 yields the name without a number, 1
  // yields number 2.
  if (starting_index) count = *starting_index;

  for (;; ++count) {
    std::string candidate = build_conflict_name({.item_name = name,
                                                 .suffix = std::string(suffix),
                                                 .extension = extension,
                                                 .index = count != 0 ? std::to_string(count + 1) : std::string()});
    // With a starting index the first candidate is returned at once, even if it exists. Otherwise
    // the search goes upward only, so free numbers below the start are not reused.
    if (starting_index || !probe.exists(candidate)) return candidate;
  }
}

std::optional<std::string> get_path_of_the_previous_conflict_copy_with_the_same_contents(
    std::string_view conflict_path, std::string_view source_path, const LocalNativeID& source_native_id) {
  // The sync root is asked for only when there is a previous copy to look at.
  const auto previous = previous_conflict_copy_of_a_file(conflict_path, source_native_id);
  if (!previous) return std::nullopt;
  return previous_copy_if_same_contents(*previous, source_path, get_sync_root_sys_path(), local_path_probe());
}

std::optional<std::string> get_path_of_the_previous_conflict_copy_with_the_same_contents(
    std::string_view conflict_path, std::string_view source_path, const LocalNativeID& source_native_id,
    const std::string& sync_root_sys_path, const PathProbe& probe) {
  // A folder or an unnumbered name ends here, before the probe is used.
  const auto previous = previous_conflict_copy_of_a_file(conflict_path, source_native_id);
  if (!previous) return std::nullopt;
  return previous_copy_if_same_contents(*previous, source_path, sync_root_sys_path, probe);
}

std::string move_aside_path(const std::string& sys_path, ItemType item_type, std::string_view suffix) {
  const std::string source(without_trailing_separators(sys_path));
  std::string target = get_conflict_name(source, item_type, suffix);
  // Logged before the attempt, so the line also appears for a rename that then fails.
  QLOG_INFO("Renaming {} to {}", source, target);
  quarn_convert_os_errors("move", source, [&] { os::rename_no_replace(source, target); });
  return target;
}

}  // namespace quarn
