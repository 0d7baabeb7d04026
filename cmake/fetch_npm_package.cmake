# Fetches one package that an npm lock file pins, as `npm ci` would, without npm: the registry's
# tarball of the locked version, checked against the lock file's integrity (SHA-512) before a
# byte of it is used, and unpacked.
#
# cmake -DLOCK=package-lock.json -DPACKAGE=@scope/name -DDEST=dir -P fetch_npm_package.cmake
# leaves the package's files in DEST (its package.json, files/, LICENSE ...). The registry is
# npm's own unless NPM_CONFIG_REGISTRY names another, as it does for npm.
cmake_minimum_required(VERSION 3.25)

file(READ "${LOCK}" lock)
string(JSON version GET "${lock}" packages "node_modules/${PACKAGE}" version)
string(JSON integrity GET "${lock}" packages "node_modules/${PACKAGE}" integrity)
if(NOT integrity MATCHES "^sha512-")
  message(FATAL_ERROR "${PACKAGE}: the lock file holds no SHA-512 integrity (${integrity})")
endif()

set(registry "https://registry.npmjs.org")
if(DEFINED ENV{NPM_CONFIG_REGISTRY} AND NOT "$ENV{NPM_CONFIG_REGISTRY}" STREQUAL "")
  set(registry "$ENV{NPM_CONFIG_REGISTRY}")
endif()
string(REGEX REPLACE "/$" "" registry "${registry}")
string(REGEX REPLACE "^.*/" "" unscoped "${PACKAGE}")
set(url "${registry}/${PACKAGE}/-/${unscoped}-${version}.tgz")

set(tarball "${DEST}.tgz")
file(DOWNLOAD "${url}" "${tarball}" TLS_VERIFY ON STATUS status)
list(GET status 0 code)
if(NOT code EQUAL 0)
  file(REMOVE "${tarball}")
  list(GET status 1 why)
  message(FATAL_ERROR "${PACKAGE}: could not download ${url}: ${why}")
endif()

# npm's integrity is the base64 of the SHA-512 digest.
execute_process(COMMAND openssl dgst -sha512 -binary "${tarball}" COMMAND openssl base64 -A
                OUTPUT_VARIABLE digest RESULT_VARIABLE failed)
if(failed OR NOT "sha512-${digest}" STREQUAL "${integrity}")
  file(REMOVE "${tarball}")
  message(FATAL_ERROR "${PACKAGE}: ${url} does not match the lock file's integrity")
endif()

file(REMOVE_RECURSE "${DEST}" "${DEST}.unpacked")
file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${DEST}.unpacked")
file(RENAME "${DEST}.unpacked/package" "${DEST}")
file(REMOVE_RECURSE "${DEST}.unpacked")
file(REMOVE "${tarball}")
