# Deployment values supplied with the build. The defaults point at the loopback emulator of the
# service (tools/local_service), the only service this build can reach.
set(QUARN_API_SITE "https://127.0.0.1:7443/" CACHE STRING "Base address of the service's API site")
set(QUARN_UPLOAD_SITE "https://127.0.0.1:7443/api/" CACHE STRING "Base address of the upload site")
set(QUARN_ACCOUNT_SITE "https://127.0.0.1:7443/" CACHE STRING "Base address of the account site")
set(QUARN_CLIENT_LOG_SITE "https://127.0.0.1:7443/" CACHE STRING "Base address of the client-log site")
set(QUARN_WEB_SITE "https://127.0.0.1:7443/" CACHE STRING "Base address of the service's web site")
set(QUARN_OAUTH_CLIENT_ID "quarn-sync-desktop" CACHE STRING "OAuth2 client identifier")
set(QUARN_OAUTH_CLIENT_SECRET "quarn-sync-desktop-secret" CACHE STRING "OAuth2 client secret")
set(QUARN_VERSION_TEXT "4.0.8127" CACHE STRING "Version text of this build")
set(QUARN_APP_SHA1 "b771664f9" CACHE STRING "Source revision of this build")
set(QUARN_COMPANY_WEBSITE "quarn.example" CACHE STRING "The company's web-site name as shown to users")
set(QUARN_LOG_UPLOAD_FOLDER_ID "100" CACHE STRING "Service folder id that receives uploaded diagnostic logs")
# The two service applications of the log upload: the one whose client-credentials token reads the
# client settings, and the one the settings' JWT key signs in. A deployment supplies its own.
set(QUARN_LOG_SETTINGS_CLIENT_ID "quarnsynclogsettings000000000001" CACHE STRING "Log upload: client-settings application id")
set(QUARN_LOG_SETTINGS_CLIENT_SECRET "quarnsynclogsettingssecret000001" CACHE STRING "Log upload: client-settings application secret")
set(QUARN_LOG_UPLOADER_CLIENT_ID "quarnsynclogsuploader00000000001" CACHE STRING "Log upload: uploader application id")
set(QUARN_LOG_UPLOADER_CLIENT_SECRET "quarnsynclogsuploadersecret00001" CACHE STRING "Log upload: uploader application secret")
set(QUARN_INTERNALQA_USER_IDS "" CACHE STRING "User ids of the internal QA accounts (a ;-list)")
set(QUARN_OVERWRITE_ENTERPRISE_IDS "" CACHE STRING "Enterprise ids whose users get the enterprise settings (a ;-list)")
set(QUARN_SUPPORT_SITE "${QUARN_WEB_SITE}support/" CACHE STRING "Base address of the support pages")
set(QUARN_URL_KNOWLEDGEBASE "${QUARN_SUPPORT_SITE}knowledgebase" CACHE STRING "Support link: knowledge base")
set(QUARN_URL_OPEN_SUPPORT_CASE "${QUARN_SUPPORT_SITE}open-support-case" CACHE STRING "Support link: open a case")
set(QUARN_URL_TIPS_AND_TRICKS "${QUARN_SUPPORT_SITE}sync-tips-and-tricks" CACHE STRING "Support link: tips")
set(QUARN_URL_PROBLEM_FILES "${QUARN_SUPPORT_SITE}sync-problem-files" CACHE STRING "Support link: problem files")
set(QUARN_URL_UNSYNC_OR_DELETE "${QUARN_SUPPORT_SITE}unsync-or-delete-folder" CACHE STRING "Support link: unsync or delete")
set(QUARN_URL_SYNC_EOL "${QUARN_SUPPORT_SITE}sync-end-of-life" CACHE STRING "Support link: end-of-life announcement")
set(QUARN_URL_DRIVE_INSTALLATION "${QUARN_SUPPORT_SITE}install-quarn-drive" CACHE STRING "Support link: installing the drive")
set(QUARN_SYNC_APP_BUNDLE_IDENTIFIER "example.quarn.sync" CACHE STRING "Reverse-domain identifier of the application")
set(QUARN_PINDLE_PROXY_URL "https://127.0.0.1:3129" CACHE STRING "Test harness: proxy address")
set(QUARN_PINDLE_PROXY_PASSWORD "testpass" CACHE STRING "Test harness: proxy password")
set(QUARN_PINDLE_LOG_UPLOAD_FOLDER_ID "101" CACHE STRING "Test harness: log-upload folder id")
# The Ed25519 public key (64 hex digits) that every update package's signature is checked against. The
# default is the public half of the test key pair of tests/support/update_signing_test_key.h, whose
# private half signs the packages of the tests; a release build names the maker's key here.
set(QUARN_UPDATE_SIGNING_PUBLIC_KEY "e0b41d2b64761b37f92ab8729bda9e7799aba8a9faf05cd2642fc65c5540017a"
    CACHE STRING "Ed25519 public key of update packages (hex)")
# The file installed beside the program that makes it the packaged build (is_frozen_build).
set(QUARN_INSTALL_MARKER_NAME "quarn-sync.installed")
# ;-lists become C++ initialisers of string literals, each followed by a comma.
function(quarn_cxx_string_list out list)
  set(joined "")
  foreach(item IN LISTS list)
    string(APPEND joined "\"${item}\", ")
  endforeach()
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()
quarn_cxx_string_list(QUARN_INTERNALQA_USER_IDS_CXX "${QUARN_INTERNALQA_USER_IDS}")
quarn_cxx_string_list(QUARN_OVERWRITE_ENTERPRISE_IDS_CXX "${QUARN_OVERWRITE_ENTERPRISE_IDS}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/deployment.h.in ${CMAKE_BINARY_DIR}/generated/quarn_deployment.h @ONLY)
