// The translation of user texts: `L(text)` is the text from the message catalogue of the
// application (the gettext domain named by setting `client.app_name`), or the text itself when
// there is no catalogue or no translation. Formatting is applied to the translated text:
//
//   fmt::format(fmt::runtime(L("Confirm Deletion: {0}")), folder_name)
//
// (The translation function is `L`, since `_L` is a name C++ reserves.)
//
// `configure_localization` installs the catalogue once at start, on the main thread, before other
// threads translate; `L` may then be called from any thread. A mutex guards the installed domain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Installs the catalogue of the domain `client.app_name` for the user's message locale, from
// `locale_dir` (<dir>/<language>/LC_MESSAGES/<domain>.mo) or from the system's locale folder.
void configure_localization(const std::optional<std::filesystem::path>& locale_dir = std::nullopt);

// The translation of `text`; the text itself before `configure_localization` and when the
// catalogue has none.
std::string L(std::string_view text);

// The translation of the catalogue's `key`, or `untranslated` when the catalogue has none: for a
// text whose words differ on this platform while its translations keep their key.
std::string L(std::string_view key, std::string_view untranslated);

}  // namespace quarn
