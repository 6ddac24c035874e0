# Deployment values supplied with the build. The defaults point at the loopback emulator of the
# service (tools/local_service), the only service this build can reach.
set(QUARN_API_SITE "https://127.0.0.1:7443/" CACHE STRING "Base address of the service's API site")
set(QUARN_UPLOAD_SITE "https://127.0.0.1:7443/api/" CACHE STRING "Base address of the upload site")
set(QUARN_ACCOUNT_SITE "https://127.0.0.1:7443/" CACHE STRING "Base address of the account site")
set(QUARN_CLIENT_LOG_SITE "https://127.0.0.1:7443/" CACHE STRING "Base address of the client-log site")
set(QUARN_WEB_SITE "https://127.0.0.1:7443/" CACHE STRING "Base address of the service's web site")
set(QUARN_OAUTH_CLIENT_ID "quarn-sync-desktop" CACHE STRING "OAuth2 client identifier")
set(QUARN_OAUTH_CLIENT_SECRET "quarn-sync-desktop-secret" CACHE STRING "OAuth2 client secret")
set(QUARN_VERSION_TEXT "${PROJECT_VERSION}.0" CACHE STRING "Version text of this build")
configure_file(${CMAKE_SOURCE_DIR}/cmake/deployment.h.in ${CMAKE_BINARY_DIR}/generated/quarn_deployment.h @ONLY)
