/*
 * Judges one item at a time by running its attributes and name through ordered tables, where the
 * first row that fits gives the reason. The local and the cloud entry point both end in judge;
 * they differ in the attributes they pass and in the verdict they want for web documents. Small
 * matchers for whole names and endings make up the larger name tests that the tables point to. A
 * second path decides whether a folder whose listing failed may be skipped, from its name and the
 * kind of error together.
 */
#include "sync/core/syncability_rules.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "os/text.h"
#include "sync/core/item_status_reason.h"
#include "util/fs_errors.h"

namespace quarn {

namespace {

constexpr char kLineFeed = '\n';

// Only `text` is folded, so the pattern must be given in lower case. The size test comes first
// because std::equal reads as many characters from the pattern as `text` holds.
bool equals_folded(std::string_view text, std::string_view lower_case_pattern) {
  return text.size() == lower_case_pattern.size() &&
         std::equal(text.begin(), text.end(), lower_case_pattern.begin(),
                    [](char a, char b) { return os::ascii_lower(a) == b; });
}

// `text` without one final line feed: where "at the end" may hold.
std::string_view without_final_line_feed(std::string_view text) {
  // At most one line feed goes: "a\n\n" becomes "a\n", and the one that is left counts as part of
  // the name.
  if (!text.empty() && text.back() == kLineFeed) text.remove_suffix(1);
  return text;
}

// A pattern of literal characters (lower case) and "any character" marks ('?'), to match a whole
// text or a text's end.
bool matches_piece(std::string_view text, std::string_view piece) {
  // A '?' stands for exactly one character, so equal sizes are required: "thumbs?db" (9) fits
  // "Thumbs.db" but not "thumbsdb" (8).
  if (text.size() != piece.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '?') {
      if (text[i] == kLineFeed) return false;
    } else if (os::ascii_lower(text[i]) != piece[i]) {
      return false;
    }
  }
  return true;
}

// The name is the piece and nothing else ("^piece$").
bool is_exactly(std::string_view name, std::string_view piece) {
  return matches_piece(without_final_line_feed(name), piece) || matches_piece(name, piece);
}

// The name ends with the piece (".*piece$").
bool ends_with(std::string_view name, std::string_view piece) {
  const auto ends = [&](std::string_view text) {
    // The size test must come before the subtraction: for a shorter text the unsigned difference
    // would wrap and substr would throw.
    return text.size() >= piece.size() && matches_piece(text.substr(text.size() - piece.size()), piece);
  };
  return ends(name) || ends(without_final_line_feed(name));
}

// "^[.].*$": a dot, then no line feed before the end.
bool is_dot_name(std::string_view name) {
  if (name.empty() || name[0] != '.') return false;
  // The dot is cut off before the line feed is, so "." alone and ".\n" both count as dot names,
  // while ".a\nb" does not.
  return without_final_line_feed(name.substr(1)).find(kLineFeed) == std::string_view::npos;
}

// "^[0-9A-F]{8}$", case-sensitive.
bool is_eight_upper_hex_digits(std::string_view name) {
  const std::string_view digits = without_final_line_feed(name);
  // Plain digits are enough: "12345678" passes, "0a1b2c3d" fails on its lower-case letters, and
  // "12345678.txt" fails on its size.
  return digits.size() == 8 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool is_hidden_name(std::string_view name) { return is_dot_name(name) || ends_with(name, ".bak"); }

bool is_system_name(std::string_view name) {
  // The last piece ends in a carriage return, so an ordinary file called "icon" is not taken for a
  // system item.
  return is_exactly(name, "thumbs?db") || is_exactly(name, "desktop?ini") || is_exactly(name, "?ds_store") ||
         is_exactly(name, "icon\r");
}

bool is_temporary_name(std::string_view name) {
  // The '~' needs only to be the first character, and the empty test must precede name[0], which
  // is undefined for an empty view.
  return ends_with(name, ".tmp") || is_eight_upper_hex_digits(name) || (!name.empty() && name[0] == '~') ||
         ends_with(name, ".qbi");
}

bool is_link_name(std::string_view name) { return ends_with(name, ".lnk"); }

bool is_web_only_document_name(std::string_view name) {
  // Singular and plural endings are separate entries because the match is tied to the end:
  // "deck.gslides" does not end with ".gslide".
  for (std::string_view ending : {".gdoc", ".gsheet", ".gslide", ".gslides", ".webdoc"}) {
    if (ends_with(name, ending)) return true;
  }
  return false;
}

bool is_unsupported_type_name(std::string_view name) {
  // The entries with '?' catch a second extension: "books.qbw.tlg" fits ".qbw?tlg" but not ".qbw",
  // since the name ends with ".tlg".
  for (std::string_view ending :
       {".pst", ".qbw", ".nd", ".qbw?tlg", ".des", ".qba", ".qba?tlg", ".qbr", ".qby", ".qdt"}) {
    if (ends_with(name, ending)) return true;
  }
  return false;
}

bool is_unsupported_name(std::string_view name) { return name.find('\\') != std::string_view::npos; }

struct NameRule {
  std::string_view reason;
  bool (*matches)(std::string_view name);
};

// Row order picks the reason when several rows fit: ".DS_Store" is also a dot name, but is
// reported as SYSTEM_ITEM because that row stands before HIDDEN_ITEM.
constexpr std::array<NameRule, 4> kIgnorableNameRules = {{
    {ItemStatusReason::SYSTEM_ITEM, is_system_name},
    {ItemStatusReason::TEMPORARY_ITEM, is_temporary_name},
    {ItemStatusReason::LINK_OR_ALIAS, is_link_name},
    {ItemStatusReason::HIDDEN_ITEM, is_hidden_name},
}};

// Order can change the verdict here, not just the reason: a cloud file named "a\b.gdoc" fits the
// first and the last row, and the first makes it IGNORABLE instead of UNSUPPORTED.
constexpr std::array<NameRule, 3> kUnsupportedNameRules = {{
    {ItemStatusReason::WEB_ONLY_DOCUMENT, is_web_only_document_name},
    {ItemStatusReason::UNSUPPORTED_TYPE, is_unsupported_type_name},
    {ItemStatusReason::UNSUPPORTED_NAME, is_unsupported_name},
}};

struct AttributeRule {
  FSItemAttribute attribute;
  std::string_view reason;
};

// HARD_LINK has no row here because a file with that attribute is judged later and gets
// UNSUPPORTED, not IGNORABLE.
constexpr std::array<AttributeRule, 3> kIgnorableAttributeRules = {{
    {FSItemAttribute::ALIAS_OR_SYMBOLIC_LINK, ItemStatusReason::LINK_OR_ALIAS},
    {FSItemAttribute::HIDDEN, ItemStatusReason::HIDDEN_ITEM},
    {FSItemAttribute::SYSTEM, ItemStatusReason::SYSTEM_ITEM},
}};

SyncabilityValue with_reason(std::string_view syncability, std::string_view reason) {
  return SyncabilityValue(syncability, std::string(reason));
}

SyncabilityValue syncable() { return with_reason(ItemSyncability::SYNCABLE, ItemStatusReason::SYNCABLE); }

SyncabilityValue judge(std::string_view name, ItemType item_type, const FSItemAttributes& attributes,
                       std::string_view web_treatment) {
  // Names and the HIDDEN and SYSTEM attributes are not consulted for anything but files, so a
  // folder called ".git" is SYNCABLE.
  if (item_type != ItemType::FILE) {
    if (attributes.contains(FSItemAttribute::ALIAS_OR_SYMBOLIC_LINK) || attributes.contains(FSItemAttribute::HARD_LINK)) {
      return with_reason(ItemSyncability::IGNORABLE, ItemStatusReason::LINK_OR_ALIAS);
    }
    return syncable();
  }
  // Attributes go before names, so a file "x.tmp" with the HIDDEN attribute is reported as
  // HIDDEN_ITEM, not TEMPORARY_ITEM.
  for (const AttributeRule& rule : kIgnorableAttributeRules) {
    if (attributes.contains(rule.attribute)) return with_reason(ItemSyncability::IGNORABLE, rule.reason);
  }
  for (const NameRule& rule : kIgnorableNameRules) {
    if (rule.matches(name)) return with_reason(ItemSyncability::IGNORABLE, rule.reason);
  }
  // A file with several names: which of them is the user's file cannot be told, and an edit
  // through one name changes them all. It does not sync, and the user is told why.
  if (attributes.contains(FSItemAttribute::HARD_LINK)) {
    // The position matters on both sides: a hard-linked "a.tmp" has already been answered as
    // IGNORABLE, and a hard-linked "a.pst" is reported as a link rather than as an unsupported
    // type.
    return with_reason(ItemSyncability::UNSUPPORTED, ItemStatusReason::LINK_OR_ALIAS);
  }
  for (const NameRule& rule : kUnsupportedNameRules) {
    if (!rule.matches(name)) continue;
    // This is the one reason whose verdict the caller chooses: "plan.gdoc" is UNSUPPORTED for a
    // local item and IGNORABLE for a cloud item.
    if (rule.reason == ItemStatusReason::WEB_ONLY_DOCUMENT) return with_reason(web_treatment, rule.reason);
    return with_reason(ItemSyncability::UNSUPPORTED, rule.reason);
  }
  return syncable();
}

// "^(EFS)[0-9]+(\.TMP)", without regard to case.
bool is_efs_work_folder_name(std::string_view name) {
  // Eight is the shortest possible name: three letters, one digit and the four characters of
  // ".tmp".
  if (name.size() < 8 || !equals_folded(name.substr(0, 3), "efs")) return false;
  std::size_t end = 3;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end == 3) return false;
  // For "EFS12.TMP" the digits stop at `end` = 5, and 9 - 5 = 4 leaves just the extension to
  // compare.
  return name.size() - end == 4 && equals_folded(name.substr(end), ".tmp");
}

// "^[.].*[.]cls$", without regard to case.
bool is_dot_cls_folder_name(std::string_view name) {
  if (name.empty() || name[0] != '.') return false;
  const std::string_view text = without_final_line_feed(name);
  // Five characters are the leading dot plus ".cls", so "..cls" is the shortest match and ".cls"
  // alone is refused: one dot cannot serve as both.
  if (text.size() < 5 || text.substr(1).find(kLineFeed) != std::string_view::npos) return false;
  return equals_folded(text.substr(text.size() - 4), ".cls");
}

struct UnexpandableFolderRule {
  bool (*matches)(std::string_view name);
  FSErrorKind error_kind;
};

constexpr std::array<UnexpandableFolderRule, 2> kUnexpandableFolderRules = {{
    {is_efs_work_folder_name, FSErrorKind::FSPermissionDeniedError},  // a rule of the Windows build
    {is_dot_cls_folder_name, FSErrorKind::FSPermissionDeniedError},
}};

}  // namespace

SyncabilityValue syncability_of_local_item(std::string_view name, ItemType item_type,
                                           const FSItemAttributes& fs_attributes) {
  return judge(name, item_type, fs_attributes, ItemSyncability::UNSUPPORTED);
}

bool can_exist_locally(std::string_view name) {
  // The search for NUL works because a string_view carries its length and does not stop at the
  // first NUL.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

SyncabilityValue syncability_of_quarn_item(std::string_view name, ItemType item_type) {
  // This has to run before judge, which ignores folder names and would call a cloud folder named
  // "a/b" SYNCABLE.
  if (!can_exist_locally(name)) return with_reason(ItemSyncability::UNSUPPORTED, ItemStatusReason::UNSUPPORTED_NAME);
  // With no attributes passed, the link, hidden and system attribute branches cannot apply, and a
  // cloud item is judged by name and type alone.
  return judge(name, item_type, {}, ItemSyncability::IGNORABLE);
}

bool is_acceptable_unexpandable_node(std::string_view node_name, const FileSystemError& error) {
  // This build runs the Windows variants of the platform's components, so the rows of the Windows
  // build apply.
  return std::any_of(kUnexpandableFolderRules.begin(), kUnexpandableFolderRules.end(),
                     [&](const UnexpandableFolderRule& rule) {
                       // Both halves must hold: a fitting name that failed with another kind of
                       // error is not excused.
                       return error.kind() == rule.error_kind && rule.matches(node_name);
                     });
}

// The answer comes from really listing the folder, so the cost grows with the number of its
// entries.
bool is_acceptable_unexpandable_directory(const std::string& sys_path) {
  namespace fs = std::filesystem;
  std::error_code status_error;
  // A path that is missing or cannot be examined yields a status that is not a directory, so the
  // answer is false and nothing is thrown.
  if (!fs::is_directory(fs::symlink_status(sys_path, status_error))) return false;
  try {
    // The empty loop walks to the last entry because an error can come up when the folder is
    // opened or at a later step.
    quarn_convert_os_errors("listdir", sys_path, [&] {
      for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(sys_path)) {
      }
    });
    return false;
  } catch (const FileSystemError& error) {
    fs::path path(sys_path);
    // A path with a trailing slash has an empty filename: "/a/.x.cls/" is first cut to "/a/.x.cls"
    // so that the name test sees ".x.cls".
    if (!path.has_filename()) path = path.parent_path();
    return is_acceptable_unexpandable_node(path.filename().string(), error);
  }
}

}  // namespace quarn
