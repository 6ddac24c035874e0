// Sending the client's logs to support: the diagnostic data packed into one ZIP archive, uploaded
// into the support folder of the service (the client-settings lookup with the client-credentials
// grant, the JWT sign-in that the settings name, the upload of the archive and its description),
// and the outcome told to the user; when the upload fails the archive is moved to the desktop so
// that the user can send it by hand. Also the two end-of-run reports: the crash report that offers
// to send the logs, and the explanation of a known system issue.
//
//   DiagnosticReporter().prompt_user_to_do_async_send_logs();   // the tray's "Send Logs to Support"
//   DiagnosticReporter().report_crash(reason, details);          // the terminator, before the end
//
// What goes into the archive is a list of what support needs, never everything in the data folder:
// the log files, consistent copies of the databases (taken with SQLite's backup, so a database in
// use is copied whole), and the small text files of the data folder. The credential file, the key
// of the encrypted credential file and the sign-in browser's profile never go. The archive is
// written 0600 in a private (0700) temporary folder, which is removed once the archive is sent or
// moved to the desktop; a move never replaces a file already on the desktop.
//
// Dialogs are questions to the user through the question broker (SyncOracle), which the user
// interface answers with modal dialogs: the reporter waits for each answer as a modal dialog waits
// for its user, except for the outcome of an asked upload, which it hands over and leaves.
//
// Each use builds a new reporter, which holds no state. The asked upload runs on its own daemon
// thread "LogUploader"; everything else on the calling thread. The credentials of the two service
// applications that the upload uses are settings (see `diagnostic_reporter.*`), never logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/client_log_upload.h"
#include "app/sync_app_terminator.h"

namespace quarn {

class BaseDiagnosticReporter {
 public:
  // What one sending of the logs came to.
  struct Outcome {
    bool sent = false;
    std::string title;            // the outcome's texts, translated and filled in
    std::string message;
    std::string archive_sys_path;  // where the archive is left: the desktop when not sent, else empty
  };

  BaseDiagnosticReporter() = default;
  virtual ~BaseDiagnosticReporter() = default;
  BaseDiagnosticReporter(const BaseDiagnosticReporter&) = delete;
  BaseDiagnosticReporter& operator=(const BaseDiagnosticReporter&) = delete;

  // An informational dialog with the texts; returns when it is closed.
  void report_system_issue(const std::string& title, const std::string& message);
  // The crash dialog ("{app} quit unexpectedly", the reason, "Would you like to send logs to
  // Quarn?"); on yes the logs are sent on this thread without the network back-off and the outcome
  // shown. The description is not shown.
  void report_crash(const std::string& crash_message, const std::string& crash_description);
  // The send-logs prompt; on OK the logs are sent on "LogUploader" and the outcome handed to the
  // user when done.
  void prompt_user_to_do_async_send_logs();

  // Archives, uploads and moves the archive to the desktop when the upload failed. Failures of the
  // archiving or of the move reach the caller.
  Outcome send_logs(bool use_backoff);

  // Uploads the file and its description into the support folder; none when the upload failed
  // (logged).
  std::optional<ClientLogUploadResults> upload_file_to_logs_folder(const std::string& file_sys_path,
                                                                   const ClientLogMetadata& client_log_metadata,
                                                                   bool use_backoff = true);

  // The archive of the diagnostic data for `metadata`, in a new private temporary folder (the
  // caller removes the folder). Raises the archive's file-system errors.
  std::string archive_diagnostic_info(const ClientLogMetadata& metadata);

  // Writes the platform's details into the log.
  virtual void log_diagnostic_info() {}

 protected:
  // Further folders of the platform to archive whole (each under its own name).
  virtual std::vector<std::string> platform_archive_items() { return {}; }
};

class WindowsDiagnosticReporter final : public BaseDiagnosticReporter {
 public:
  // The vendor key's values, the overlay and context-menu handler keys, the versions of the
  // installation's programs and libraries, the programs run at log-in.
  void log_diagnostic_info() override;

 protected:
  // In the drive mode, the installation's "Logs" folder (the drive updater's log) when it exists.
  std::vector<std::string> platform_archive_items() override;
};

using DiagnosticReporter = WindowsDiagnosticReporter;

// The terminator's reports through the diagnostic reporter, for a process whose user interface
// answers the question broker: the crash report with the title as its reason, the system issue as
// its dialog.
class DiagnosticShutdownReporter final : public ShutdownReporter {
 public:
  void report_crash(const std::string& title, const std::string& message) override;
  void explain_system_issue(const std::string& title, const std::string& message) override;
};

}  // namespace quarn
