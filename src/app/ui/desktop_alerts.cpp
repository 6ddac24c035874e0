/*
 * Builds the title, description, presentation type and action of the desktop alerts. Where input
 * needs checking or the wording has cases, a free function in an unnamed namespace returns the two
 * texts as a pair, and the alert's constructor passes that pair to its DesktopAlertClass base;
 * simpler alerts build the pair inline. The pair is computed before the base is constructed, so
 * rejected input throws and no alert comes into being. A text is looked up as a template first and
 * filled second, so catalogue keys hold placeholders, not values. Constructors that name no type
 * or action take the base's defaults.
 */
#include "app/ui/desktop_alerts.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "app/ui/context_menu_notifications.h"
#include "app/ui/ui_utils.h"
#include "conf/configuration.h"
#include "conf/environment.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "quarnsdk_internal/oauth2_errors.h"
#include "sync/core/item_status_reason.h"
#include "util/localization_utils.h"
#include "util/network/http_errors.h"

namespace quarn::ui {

namespace {

using Texts = std::pair<std::string, std::string>;

// Reads the shared configuration at each call and keeps nothing here, so two alerts built at
// different times may show different values.
std::string setting(std::string_view key) { return Configuration::get_shared_instance().get_string(key); }
// The sync folder is also called by this name in the texts, so "the {} folder" is filled with the
// same value as the program's own name.
std::string app_name() { return setting("client.app_name"); }

// The translation of `text`, filled with the arguments.
template <typename... Args>
std::string tr(std::string_view text, const Args&... args) {
  // The template is known only at run time, so its placeholders are not checked at compile time. A
  // translation that asks for an argument not passed makes fmt throw format_error, while surplus
  // arguments are ignored. The values are inserted as plain text: braces inside a file name or an
  // error message are not read as placeholders.
  return fmt::vformat(L(text), fmt::make_format_args(args...));
}

// The same for a text whose words differ on this platform: the translation of the catalogue's
// `key`, else `here` (which may use more of the arguments than the key does).
template <typename... Args>
std::string tr_here(std::string_view key, std::string_view here, const Args&... args) {
  // `key` is what the catalogue is searched for, so it has to stay word for word the same even
  // where its wording does not suit this platform; the words to change here are those of `here`.
  return fmt::vformat(L(key, here), fmt::make_format_args(args...));
}

// Rejects only an empty name, with ValueError; characters and length are not looked at. `what` is
// the parameter name put into the message.
void verify_file_name(std::string_view name, std::string_view what) {
  quarn_verify<ValueError>()(!name.empty(), "{} must be a valid file name", what);
}

// The previous generation's folder name (the Windows one).
std::string gen3_folder_name() { return L("My Quarn Files"); }

// A context-menu reason that has a row of its own, else UNKNOWN; none or empty is SUCCESS.
std::string_view context_menu_reason(std::optional<std::string_view> reason,
                                     std::initializer_list<std::string_view> own_rows) {
  // Without this test an absent reason could not be compared below, and an empty one would end as
  // UNKNOWN, so a finished action would be reported as failed.
  if (!reason || reason->empty()) return ContextMenuNotificationReason::SUCCESS;
  // A caller lists the reasons it has a text for. With SUCCESS and NETWORK_COMMUNICATION_ERROR
  // listed, INVALID_API_RESPONSE matches no row and comes back as UNKNOWN, which the callers word
  // as "please try again".
  for (std::string_view row : own_rows) {
    // Returns the row and not `*reason`, so the result views the enumeration's own text and does
    // not depend on the lifetime of the caller's string.
    if (*reason == row) return row;
  }
  return ContextMenuNotificationReason::UNKNOWN;
}

}  // namespace

// Sorts a stored exception by rethrowing it and letting the catch clauses test its type. C++ takes
// the first clause that matches, not the closest one, so a clause for a base type has to stay
// below those for the types derived from it.
int AuthCodeExchangeFailedDesktopAlert::reason_for(const std::exception_ptr& failure) {
  // Rethrowing a null exception_ptr is undefined behaviour, so a missing failure is answered
  // before the try block.
  if (!failure) return AuthFailReason::UNKNOWN;
  int reason = AuthFailReason::UNKNOWN;
  try {
    std::rethrow_exception(failure);
  } catch (const OAuth2ValidationException& e) {
    constexpr std::string_view kExpired = "code has expired";
    // The phrase may stand in the exception's message or in the description sent with the OAuth2
    // error, so both are searched. The match is a case-sensitive substring search: "The code has
    // expired." counts, "Code Has Expired" does not.
    bool expired = std::string_view(e.what()).find(kExpired) != std::string_view::npos ||
                   e.error_description().find(kExpired) != std::string::npos;
    reason = expired ? AuthFailReason::CODE_EXPIRED : AuthFailReason::UNKNOWN_OAUTH_FAILURE;
  } catch (const BadResponseException&) {
    reason = AuthFailReason::BAD_RESPONSE;
  } catch (const std::system_error&) {
    reason = AuthFailReason::SOCKET_ERROR;
  } catch (const HttpProxyError&) {
    reason = AuthFailReason::PROXY_ERROR;
  } catch (const HttpSSLError&) {
    reason = AuthFailReason::SSL_ERROR;
  } catch (const HttpConnectionError&) {
    // Stays below the proxy and SSL clauses and above HttpRequestError; if it were moved up, a
    // narrower failure that is also a connection error would lose its own number.
    reason = AuthFailReason::REQUEST_CONNECTION_ERROR;
  } catch (const HttpRequestError&) {
    reason = AuthFailReason::REQUEST_ERROR;
  } catch (...) {
    // Also catches thrown values that do not derive from std::exception, so an unforeseen type
    // still gets an alert, with reason number 0, and does not escape from here.
    reason = AuthFailReason::UNKNOWN;
  }
  return reason;
}

namespace {

// Maps the failure to its number, then to a sentence, and appends the general advice carrying that
// number. An expired code, for example, gives reason 1: the description opens with "There was a
// login error. Please try logging in again." and ends with "Reason Code: (1)".
Texts auth_code_exchange_failed_texts(const std::exception_ptr& failure) {
  using Reason = AuthCodeExchangeFailedDesktopAlert::AuthFailReason;
  const int reason = AuthCodeExchangeFailedDesktopAlert::reason_for(failure);
  // The type name is logged because the alert shows only the number, and different exception types
  // can share one. A null failure has no type to ask for, so "None" is logged in its place.
  QLOG_WARNING("Generating reason code {:>} alert for exception of type {:>}", reason,
               failure ? exc_info_of(failure).type_name : std::string("None"));
  const std::string app = app_name();
  // Translated and filled on its own, then inserted as a finished value into the joining template
  // below.
  std::string common = tr("If you still experience issues, please restart {0}. Reason Code: ({1})", app, reason);
  // Nine reasons share three sentences. The last branch takes the bad response, socket, request,
  // SSL and connection errors and also UNKNOWN, so a reason number added later gets the advice to
  // check the network unless it is given a branch here.
  std::string reason_message =
      reason == Reason::CODE_EXPIRED || reason == Reason::UNKNOWN_OAUTH_FAILURE
          ? L("There was a login error. Please try logging in again.")
      : reason == Reason::PROXY_ERROR
          ? L("There was a proxy connection error. Please check your network settings and try logging in again.")
          : L("There was a login error. Please make sure your network is connected and try logging in again.");
  // The joining template is looked up too, and its arguments are named, so a translation may put
  // the advice before the reason.
  return {tr("{} is unable to login", app),
          tr("{reason_msg} {common_msg}", fmt::arg("reason_msg", reason_message), fmt::arg("common_msg", common))};
}

}  // namespace

// Leaves the action to the base's default: the text asks the user to try again, so the program has
// to keep running.
AuthCodeExchangeFailedDesktopAlert::AuthCodeExchangeFailedDesktopAlert(const std::exception_ptr& failure)
    : DesktopAlertClass(auth_code_exchange_failed_texts(failure), DesktopAlertType::MODAL) {}

// Code and description are inserted as received, without translation; only the words around them
// come from the catalogue. Neither is checked for being empty.
AuthorizationFailedDesktopAlert::AuthorizationFailedDesktopAlert(std::string_view error_code,
                                                                 std::string_view error_description)
    : DesktopAlertClass({tr("Authorization failed due to {}", error_code), tr("Description: {}", error_description)},
                        DesktopAlertType::MODAL) {}

namespace {

// The title names the website in either mode; only the description changes. Because the flag is a
// function-local static, C++ initialises it exactly once even when two threads build the first
// alert together, and a later change of mode is not noticed until the program restarts.
Texts web_app_url_texts(std::string_view item_name) {
  quarn_verify<ValueError>().is_not_empty(item_name, "item_name must be a valid file name");
  // The mode is read once, when the first such alert is built.
  static const bool drive_mode = Environment::is_quarn_desktop();
  const std::string website = setting("client.company_website");
  return {tr("{0} cannot be viewed on {1}", item_name, website),
          drive_mode ? tr("The file may not have been uploaded to {} yet.", website)
                     : L("Make sure the item is synced and try again.")};
}

Texts conflict_texts(std::string_view old_name, std::string_view new_name) {
  verify_file_name(old_name, "old_name");
  verify_file_name(new_name, "new_name");
  return {tr("{0} was renamed {1}", old_name, new_name),
          tr("{0} was renamed to {1}, due to conflicting changes made on Quarn.", old_name, new_name)};
}

}  // namespace

CannotConstructWebAppURLAlert::CannotConstructWebAppURLAlert(std::string_view item_name)
    : DesktopAlertClass(web_app_url_texts(item_name)) {}

ConflictFSChangeDesktopAlert::ConflictFSChangeDesktopAlert(std::string_view old_name, std::string_view new_name)
    : DesktopAlertClass(conflict_texts(old_name, new_name)) {}

// The text announces that the program must shut down, so wording and SHUTDOWN action have to be
// changed together.
DevicePinningFailedDesktopAlert::DevicePinningFailedDesktopAlert()
    : DesktopAlertClass({tr("{} is unable to obtain a unique device ID", app_name()),
                         tr("{0} encountered a Device ID error and must shut down. Contact your account administrator "
                            "to disable device pinning.",
                            app_name())},
                        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN) {}

// The address comes from a setting and is passed as an argument, so it can change without touching
// the catalogue key.
IncompatibleQuarnEditAlert::IncompatibleQuarnEditAlert()
    : DesktopAlertClass({tr("Cannot upgrade {}", app_name()),
                         tr("An incompatible version of Quarn Edit is installed. Visit {} to upgrade to the latest "
                            "version.",
                            setting("contact.url.quarn_edit"))},
                        DesktopAlertType::MODAL) {}

namespace {

// `locked` tells which operation was tried, not the state of the file afterwards: true together
// with a failure reason means that locking failed.
Texts lock_unlock_texts(std::string_view name, bool locked, std::optional<std::string_view> failure_reason) {
  quarn_verify<ValueError>()(!name.empty(), "name must be a valid file name");
  using R = ContextMenuNotificationReason;
  // SUCCESS must be among the rows. An absent reason becomes SUCCESS by itself, but a caller that
  // passes SUCCESS explicitly would otherwise get UNKNOWN and see a failure text.
  std::string_view reason = context_menu_reason(failure_reason, {R::SUCCESS, R::NETWORK_COMMUNICATION_ERROR});
  const std::string company = setting("client.company");
  if (reason == R::SUCCESS) {
    // Each state has a whole phrase of its own as catalogue key; no word such as "locked" is
    // spliced in, so both can be translated freely.
    return {L(locked ? "File Locked" : "File Unlocked"),
            tr(locked ? "{0} is locked on {1}." : "{0} is unlocked on {1}.", name, company)};
  }
  // Shared by both failure descriptions below. An unlock without a connection, for example, gives
  // "Failed to Unlock File" with "Unable to unlock: ... you are not connected to the Internet."
  std::string title = L(locked ? "Failed to Lock File" : "Failed to Unlock File");
  if (reason == R::NETWORK_COMMUNICATION_ERROR) {
    return {title, tr(locked ? "Unable to lock: {0} on {1} \u2014 you are not connected to the Internet."
                             : "Unable to unlock: {0} on {1} \u2014 you are not connected to the Internet.",
                      name, company)};
  }
  // Reached for UNKNOWN, which here stands for any reason without a row of its own.
  return {title, tr(locked ? "Unable to lock: {0} on {1} \u2014 please try again."
                           : "Unable to unlock: {0} on {1} \u2014 please try again.",
                    name, company)};
}

Texts new_problem_files_texts(const std::vector<ProblemTuple>& new_problem_files) {
  // An empty list would take the plural branch below and announce "0 files".
  quarn_verify<ValueError>()(!new_problem_files.empty(),
                             "You can only create a new problem files desktop alert when there has been one or more "
                             "problem files");
  // Inserted untranslated.
  const std::string_view verb = Environment::is_quarn_desktop() ? "updated" : "synced";
  // A single file is named; several are only counted. Three files outside desktop mode give "3
  // files could not be synced."
  std::string description =
      new_problem_files.size() == 1
          ? tr("'{}' could not be {}.", ProblemStatuses::get_file_name(new_problem_files.front()), verb)
          : tr("{} files could not be {}.", new_problem_files.size(), verb);
  return {tr("Items not {}", verb), std::move(description)};
}

// An empty `os_name` or `eol_date` raises ValueError before any text is looked up.
Texts os_eol_texts(std::string_view os_name, std::string_view eol_date) {
  quarn_verify<ValueError>().is_not_empty(os_name, "os_name must be given");
  quarn_verify<ValueError>().is_not_empty(eol_date, "eol_date must be given");
  return {tr("{} is no longer supported", os_name),
          tr("To continue using a supported version of {}, you must update your OS.", app_name())};
}

// Picks one template by action and fills it by argument name. `problem_action` is compared with
// the ProblemAction values exactly, and the template chosen is itself the catalogue key.
Texts permission_denied_texts(std::string_view problem_action, std::string_view old_name, std::string_view new_name,
                              std::string_view parent_folder_name) {
  verify_file_name(old_name, "old_name");
  // Checked for every action, although only the edit text shows it, so callers must pass a name
  // that is not empty for a delete or a move as well.
  verify_file_name(new_name, "new_name");
  std::string_view description;
  if (problem_action == ProblemAction::CREATE) {
    description = "{old_name} could not be uploaded to Quarn because you do not have upload permissions in the folder "
                  "{parent_folder_name}.";
  } else if (problem_action == ProblemAction::DELETE) {
    description = "{old_name} could not be deleted from Quarn because you do not have edit permissions in the folder "
                  "{parent_folder_name}.";
  } else if (problem_action == ProblemAction::EDIT) {
    // The one case that speaks of two files: the user's edits live on under `new_name`, while
    // `old_name` is back to its former content.
    description = "{old_name} could not be saved to Quarn because you do not have edit permissions in the folder "
                  "{parent_folder_name}.Your changes have been saved to {new_name} and the original file has been "
                  "restored.";
  } else if (problem_action == ProblemAction::MOVE) {
    description = "{old_name} could not be moved on Quarn because you do not have edit permissions in the folder "
                  "{parent_folder_name}.";
  } else if (problem_action == ProblemAction::RENAME) {
    description = "{old_name} could not be renamed on Quarn because you do not have edit permissions in the folder "
                  "{parent_folder_name}.";
  } else {
    // An action without a branch must not go on with an empty template, since the alert would then
    // have no meaningful description.
    throw ValueError("problem_action must be a valid action");
  }
  // All three arguments are offered to each template. Most do not use `new_name`, and fmt ignores
  // what a template does not ask for.
  return {tr("Permission denied: {}", old_name),
          tr(description, fmt::arg("old_name", old_name), fmt::arg("new_name", new_name),
             fmt::arg("parent_folder_name", parent_folder_name))};
}

}  // namespace

// With no type or action given, the base's defaults apply, so success and failure are presented
// alike and differ only in their texts.
LockUnlockDesktopAlert::LockUnlockDesktopAlert(std::string_view name, bool locked,
                                               std::optional<std::string_view> failure_reason)
    : DesktopAlertClass(lock_unlock_texts(name, locked, failure_reason)) {}

NewProblemFilesDesktopAlert::NewProblemFilesDesktopAlert(const std::vector<ProblemTuple>& new_problem_files)
    : DesktopAlertClass(new_problem_files_texts(new_problem_files)) {}

OSEolDesktopAlert::OSEolDesktopAlert(std::string_view os_name, std::string_view eol_date)
    : DesktopAlertClass(os_eol_texts(os_name, eol_date)) {}

PermissionDeniedDesktopAlert::PermissionDeniedDesktopAlert(std::string_view problem_action, std::string_view old_name,
                                                           std::string_view new_name,
                                                           std::string_view parent_folder_name)
    : DesktopAlertClass(permission_denied_texts(problem_action, old_name, new_name, parent_folder_name)) {}

namespace {

// The result depends on what was asked (`folder_unsync`) and how it ended (`failure_reason`).
// `click_unsync` counts in a single case: an unsync that failed for lack of a connection.
Texts remove_folder_texts(std::string_view name, bool folder_unsync, std::optional<std::string_view> failure_reason,
                          bool click_unsync) {
  quarn_verify<ValueError>()(!name.empty(), "name must be a valid file name");
  using R = ContextMenuNotificationReason;
  std::string_view reason = context_menu_reason(failure_reason, {R::SUCCESS, R::NETWORK_COMMUNICATION_ERROR});
  std::string_view description;
  if (reason == R::SUCCESS) {
    description = folder_unsync ? "{name} is no longer synced." : "{name} is deleted on {company}.";
  } else if (reason == R::NETWORK_COMMUNICATION_ERROR) {
    // Without a connection, a deletion and an unsync that was not clicked are announced as
    // happening later, while a clicked unsync is reported as failed. For "Photos" with
    // `folder_unsync` true and `click_unsync` false the text is "Photos will be unsynced when
    // internet connection is restored."
    description = !folder_unsync ? "{name} will be deleted on {company} when internet connection is restored."
                  : click_unsync ? "Unable to unsync: {name} - you are not connected to the Internet."
                                 : "{name} will be unsynced when internet connection is restored.";
  } else {
    description = folder_unsync ? "Unable to unsync: {name} \u2014 please try again."
                                : "Unable to remove: {name} on {company} \u2014 please try again.";
  }
  // The company name is passed each time but appears only in the templates about deletion; named
  // arguments let each template take what it needs.
  return {folder_unsync ? tr("Unsync {}", name) : tr("{} Removed", name),
          tr(description, fmt::arg("name", name), fmt::arg("company", setting("client.company")))};
}

// Takes the vector by value because it sorts it in place; the caller's order is not disturbed
// unless the caller moves the vector in.
Texts scanner_inconsistency_texts(std::vector<std::string> paths) {
  // Sorted before the list is cut, so the same set of paths shows the same entries whatever order
  // the scan reported them in.
  std::sort(paths.begin(), paths.end());
  const std::size_t listed = std::min(paths.size(), ScannerInconsistencyDesktopAlert::kMaxListedPaths);
  const std::string prefix = L("\t- ");
  std::string joined;
  for (std::size_t i = 0; i < listed; ++i) {
    // The first path gets no prefix here because the description template puts one before the
    // joined list; adding it for i = 0 would print the bullet twice.
    if (i > 0) joined += "\n" + prefix;
    joined += paths[i];
  }
  // Ten paths list eight and add "(and 2 more...)". With eight or fewer this is an empty string
  // that fills its placeholder without a trace.
  std::string more = paths.size() > listed ? tr("\n\t(and {} more...)", paths.size() - listed) : std::string();
  const std::string app = app_name();
  return {tr("{} is unable to access certain files/folders in your {} folder:", app, setting("client.root_directory")),
          tr("{}{}{}\n\nVerify that these files/folders have the right user permission, close all related "
             "applications, and restart {}.",
             prefix, joined, more, app)};
}

// Does not go through context_menu_reason: a missing reason counts as UNKNOWN here, not as
// SUCCESS. A caller must therefore pass SUCCESS explicitly to have the link reported as copied.
Texts share_link_texts(std::string_view filename, std::optional<std::string_view> reason_given) {
  quarn_verify<ValueError>().is_not_empty(filename, "filename must be a valid file name");
  using R = ContextMenuNotificationReason;
  // Membership is tested first, so the looked-up value is dereferenced only for a name the
  // enumeration contains.
  std::string_view reason =
      reason_given && enum_contains<R>(*reason_given) ? *enum_from_name<R>(*reason_given) : R::UNKNOWN;
  // The final branch serves UNKNOWN and any listed reason without a text of its own, so a reason
  // added to the enumeration still yields a sensible sentence.
  std::string_view description =
      reason == R::SUCCESS                       ? "The link to {} was copied to the clipboard."
      : reason == R::INVALID_API_RESPONSE        ? "The link to {} could not be copied \u2014 please try again."
      : reason == R::NETWORK_COMMUNICATION_ERROR ? "The link to {} could not be copied \u2014 you are not connected to "
                                                   "the Internet."
      : reason == R::APPARENTLY_NOT_YET_SYNCED   ? "The link to {} could not be copied while file syncing is in "
                                                   "progress \u2014 try again after sync completes."
      : reason == R::PROBLEM_OR_HIDDEN_ITEM      ? "The link to {} could not be copied \u2014 this is a hidden or "
                                                   "problem item."
                                                 : "The link to {} could not be copied \u2014 please try again.";
  // There are only two titles; the description alone tells the failures apart.
  return {L(reason == R::SUCCESS ? "Link Copied Successfully" : "Unable to Copy Link"), tr(description, filename)};
}

}  // namespace

RemoveFolderDesktopAlert::RemoveFolderDesktopAlert(std::string_view name, bool folder_unsync,
                                                   std::optional<std::string_view> failure_reason, bool click_unsync)
    : DesktopAlertClass(remove_folder_texts(name, folder_unsync, failure_reason, click_unsync)) {}

// Moves the list on, so it is sorted and cut without copying the paths.
ScannerInconsistencyDesktopAlert::ScannerInconsistencyDesktopAlert(std::vector<std::string> unscannable_paths)
    : DesktopAlertClass(scanner_inconsistency_texts(std::move(unscannable_paths)), DesktopAlertType::MODAL,
                        DesktopAlertAction::SHUTDOWN) {}

// Someone who has just acted gets a modal alert, while a failure in the background gets a sticky
// one. The password store is described in full at {1} and briefly at {2}, as two separately
// translated phrases.
SessionStorageFailedDesktopAlert::SessionStorageFailedDesktopAlert(bool user_initiated)
    : DesktopAlertClass({L("Unable to log in"),
                         tr("{0} was unable to access your {1} to securely store your log in details. Please ensure "
                            "{0} has access to your {2} and log in again.",
                            app_name(), L("keyring (the desktop's password store)"), L("keyring"))},
                        user_initiated ? DesktopAlertType::MODAL : DesktopAlertType::STICKY) {}

ShareQuarnLinkCompletedAlert::ShareQuarnLinkCompletedAlert(std::string_view filename,
                                                           std::optional<std::string_view> reason)
    : DesktopAlertClass(share_link_texts(filename, reason)) {}

// Names no type, so it takes the base's default, unlike the migration alerts below, which are
// modal.
Gen3FolderInvalidFileSystemAlert::Gen3FolderInvalidFileSystemAlert()
    : DesktopAlertClass(
          {L("Custom Location Not Supported"), tr("Your files will be migrated to a new {} folder.", app_name())}) {}

// Plain {} placeholders take the arguments in order, so the name is passed once for each of the
// two.
Gen3MigrationFinishedDesktopAlert::Gen3MigrationFinishedDesktopAlert()
    : DesktopAlertClass({L("Files Successfully Moved."),
                         tr("Your new Quarn Sync folder is ready! We'll download new files from Quarn and wrap "
                            "everything up, but you can start using {} again and access your files from the {} folder "
                            "in your Favorites.",
                            app_name(), app_name())},
                        DesktopAlertType::MODAL) {}

// Numbered placeholders let {0} stand three times for one argument. The folder name at {1} is
// inserted unchecked, so an empty one would leave a gap in the sentence.
Gen3MigrationFinishedWithLeftoversDesktopAlert::Gen3MigrationFinishedWithLeftoversDesktopAlert(
    std::string_view remaining_folder_name)
    : DesktopAlertClass({L("Successfully Moved Files"),
                         tr("Your new {0} folder is ready! You can start using {0} again and access your files from "
                            "the {0} folder in your Favorites. We'll finish and download new files from Quarn.\n\n"
                            "Unfortunately, we weren't able to move everything over. Your remaining files are in the "
                            "{1} folder.",
                            app_name(), remaining_folder_name)},
                        DesktopAlertType::MODAL) {}

// The order of the arguments is old folder, new folder, program. The last two are the same value
// but have separate numbers, as folder and program are different things in the sentence.
Gen3MigrationResumedDesktopAlert::Gen3MigrationResumedDesktopAlert()
    : DesktopAlertClass({L("Gen4.0 Setup Restarting"),
                         tr("We're moving your synced files from the folder named {0} to the folder named {1}. This "
                            "should only take a few more minutes, but we recommend that you do not use {2} until this "
                            "is completed. ",
                            gen3_folder_name(), app_name(), app_name())},
                        DesktopAlertType::MODAL) {}

// Here {0} is the new folder and {1} the old one, the reverse of the alert for a resumed
// migration; copying the argument list from one to the other would swap the folders.
Gen3MigrationStartedDesktopAlert::Gen3MigrationStartedDesktopAlert()
    : DesktopAlertClass({L("Moving Files to Gen4.0 Folder"),
                         tr("Thanks for setting up your new {0} folder! We'll need to move files over from your old "
                            "{1} folder. This should only take a few minutes, but we recommend that you do not use {2} "
                            "until this is completed.",
                            app_name(), gen3_folder_name(), app_name())},
                        DesktopAlertType::MODAL) {}

// Only the title differs by platform, so only it goes through tr_here; the advice to the
// administrator is the same everywhere.
SyncAdminConfiguredFolderInvalidFileSystemAlert::SyncAdminConfiguredFolderInvalidFileSystemAlert()
    : DesktopAlertClass({tr_here("{} Requires NTFS or HFS File Systems", "{} Requires a Local Linux File System",
                                 app_name()),
                         tr("Contact your IT administrator to change the default {} folder location.", app_name())},
                        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN) {}

namespace {

// Several files are only counted, a single one is named together with its direction, and an empty
// collection still gives a general message.
Texts sync_complete_texts(const CompletedItems& completed_items) {
  if (completed_items.size() > 1) {
    return {L("Multiple Files:"), tr("{0} files were updated by Quarn Sync.", completed_items.size())};
  }
  if (completed_items.size() == 1) {
    // A reference into the caller's collection, used only during this call; the returned texts
    // hold their own copies.
    const CompletedItem& item = *completed_items.begin();
    // The file system recorded with the item decides the direction: local is worded as an upload,
    // the Quarn side as a download.
    if (is_local_fs(item.fs_id)) {
      return {"Single file (upload):", fmt::format("\"{}\" was successfully uploaded to Quarn", item.filename)};
    }
    if (is_quarn_fs(item.fs_id)) {
      return {"Single file (download):", fmt::format("\"{}\" was updated by Quarn Sync", item.filename)};
    }
    // An id of neither side has no direction to report, so construction fails and no alert is
    // shown.
    throw std::runtime_error(fmt::format("Unexpected FS encountered. {}", item.fs_id));
  }
  // An empty collection is unexpected but not an error: it is logged, and the user still hears
  // that syncing has finished.
  QLOG_WARNING(
      "Got a SyncCompleteDesktopAlert where {} items were completed. The number of items completed ought to be > 0.",
      completed_items.size());
  return {"Sync Complete", "Quarn Sync has finished syncing."};
}

}  // namespace

SyncCompleteDesktopAlert::SyncCompleteDesktopAlert(const CompletedItems& completed_items)
    : DesktopAlertClass(sync_complete_texts(completed_items)) {}

SyncFinderExtensionDisabledAlert::SyncFinderExtensionDisabledAlert()
    : DesktopAlertClass({tr("Unable to Display {} Icons in Finder", app_name()),
                         L("Enable Quarn Finder Extension from System Preferences to display icons properly")}) {}

// The error text is added untranslated after a blank line, apart from the advice, so the user can
// pass it on as it was reported.
SyncRootFolderAccessPermissionErrorDesktopAlert::SyncRootFolderAccessPermissionErrorDesktopAlert(
    std::string_view error_text)
    : DesktopAlertClass({tr("The {} folder could not be accessed.", app_name()),
                         tr("Verify that this location has the proper user permissions, close all related applications "
                            "that may be accessing the location, and restart {}.\n\nDetected error: {}",
                            app_name(), error_text)},
                        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN) {}

namespace {

// The path is the user's only pointer to the files that were set aside, so an empty one is refused
// with ValueError.
Texts backed_up_texts(std::string_view backup_folder_path) {
  quarn_verify<ValueError>()(!backup_folder_path.empty(), "backup folder path must be a valid path");
  return {tr("New {} Folder", app_name()),
          tr("Your files from another Quarn account were placed in a backup folder, which will not be synced and can "
             "be found at {}.",
             backup_folder_path)};
}

}  // namespace

// Names no action, unlike the access and creation errors around it: the files have already been
// moved aside and the program can carry on.
SyncRootFolderBackedUpDesktopAlert::SyncRootFolderBackedUpDesktopAlert(std::string_view backup_folder_path,
                                                                       std::string_view /*reason: not shown*/)
    : DesktopAlertClass(backed_up_texts(backup_folder_path), DesktopAlertType::MODAL) {}

// The arguments follow the order of the placeholders: the program to restart, the folder to
// relocate, then the detected error.
SyncRootFolderCreationPermissionErrorDesktopAlert::SyncRootFolderCreationPermissionErrorDesktopAlert(
    std::string_view error_text)
    : DesktopAlertClass({tr("The {} folder could not be created.", app_name()),
                         tr("Verify that this location has the proper user permissions, close all related applications "
                            "that may access that location, and restart {}. If this does not fix the problem, contact "
                            "your IT administrator to increase permissions or change the default {} folder location."
                            "\n\nDetected error: {}",
                            app_name(), app_name(), error_text)},
                        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN) {}

// Shares its title with the alert for refused permission, but the description does not suggest
// checking permissions or restarting; it goes straight to the administrator.
SyncRootFolderGenericFSErrorDesktopAlert::SyncRootFolderGenericFSErrorDesktopAlert(std::string_view error_text)
    : DesktopAlertClass({tr("The {} folder could not be created.", app_name()),
                         tr("Contact your IT administrator to change the default {} folder location.\n\nDetected "
                            "error: {}",
                            app_name(), error_text)},
                        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN) {}

// Two arguments are passed for both wordings. The catalogue's key has one placeholder and ignores
// the list of supported file systems; the text for this platform shows it at the second.
SyncRootFolderInvalidFileSystemAlert::SyncRootFolderInvalidFileSystemAlert()
    : DesktopAlertClass({tr("Your File System Is Not Supported by {}.", app_name()),
                         tr_here("{} requires an NTFS or HFS file systems.",
                                 "{} requires a local Linux file system: {}.", app_name(),
                                 ui::supported_file_systems_text())},
                        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN) {}

// `awaited` chooses the description and the action together, and the two must agree: the text that
// promises to resume goes with NONE, the one that says the program will now exit goes with
// SHUTDOWN.
SyncRootFolderMissingDesktopAlert::SyncRootFolderMissingDesktopAlert(bool awaited)
    : DesktopAlertClass(
          {tr("{} Folder Not Found", app_name()),
           awaited ? tr("{0} detected that the sync folder has been moved or deleted. Please restore the directory if "
                        "possible. {0} resumes syncing once it is back.",
                        app_name())
                   : tr("{0} detected that the sync folder has been moved or deleted. Please restore the directory if "
                        "possible or {0} will recreate it and download all your files the next time it starts. {0} "
                        "will now exit.",
                        app_name())},
          DesktopAlertType::MODAL, awaited ? DesktopAlertAction::NONE : DesktopAlertAction::SHUTDOWN) {}

// Neither text has a placeholder, so both are looked up with L directly and no formatting takes
// place.
WindowsIconizerUpgradedAlert::WindowsIconizerUpgradedAlert()
    : DesktopAlertClass({L("Quarn Sync has added a new feature: Right click any file to grab a Quarn link or view it "
                           "on the Quarn web site."),
                         L("Restart your computer to complete this update.")},
                        DesktopAlertType::MODAL) {}

}  // namespace quarn::ui
