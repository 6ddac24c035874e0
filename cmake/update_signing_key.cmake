# The Ed25519 public key (64 hex digits) that every update package's signature is checked against:
# QUARN_UPDATE_SIGNING_PUBLIC_KEY, which a deployment sets to its own key. A build without a key has
# automatic updates off. The test key pair signs the packages of the tests (its private half is in
# tests/support/update_packages.h, for anyone to read): only a Debug build, the build the tests run
# in, has its public half by default, and an optimised build (the release preset) refuses it.
set(QUARN_TEST_UPDATE_SIGNING_PUBLIC_KEY "e0b41d2b64761b37f92ab8729bda9e7799aba8a9faf05cd2642fc65c5540017a")
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(quarn_optimised_build TRUE)
  set(quarn_default_update_key "")
else()
  set(quarn_optimised_build FALSE)
  set(quarn_default_update_key "${QUARN_TEST_UPDATE_SIGNING_PUBLIC_KEY}")
endif()
set(QUARN_UPDATE_SIGNING_PUBLIC_KEY "${quarn_default_update_key}"
    CACHE STRING "Ed25519 public key of update packages (hex); empty: automatic updates off")
string(TOLOWER "${QUARN_UPDATE_SIGNING_PUBLIC_KEY}" quarn_update_key)
string(LENGTH "${quarn_update_key}" quarn_update_key_length)
if(quarn_optimised_build AND quarn_update_key STREQUAL QUARN_TEST_UPDATE_SIGNING_PUBLIC_KEY)
  message(FATAL_ERROR
    "QUARN_UPDATE_SIGNING_PUBLIC_KEY is the test key, whose private half anyone can read in this "
    "repository: a ${CMAKE_BUILD_TYPE} build refuses it. Name the deployment's key, or set it empty "
    "(-DQUARN_UPDATE_SIGNING_PUBLIC_KEY=) for a build with automatic updates off.")
endif()
if(NOT quarn_update_key STREQUAL "" AND (NOT quarn_update_key_length EQUAL 64 OR NOT quarn_update_key MATCHES "^[0-9a-f]+$"))
  message(FATAL_ERROR "QUARN_UPDATE_SIGNING_PUBLIC_KEY must be 64 hexadecimal digits or empty")
endif()
if(quarn_update_key STREQUAL "")
  message(STATUS "No update signing key: this build has automatic updates off")
endif()
