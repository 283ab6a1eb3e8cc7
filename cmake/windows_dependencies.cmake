# The dependencies of the Windows build, as the same imported targets that
# find_package gives on Debian, so the rest of the build does not care.
#
# - nlohmann-json, fmt and CLI11 are header-only: Debian's headers are staged
#   one directory each, so the mingw compiler never sees the rest of the host's
#   /usr/include. fmt is used in its header-only form.
# - SQLite is the unmodified amalgamation that scripts/fetch-sqlite checks and
#   unpacks into VESK_SQLITE_DIR.
# - GoogleTest is built from Debian's sources in /usr/src/googletest.

set(VESK_SQLITE_DIR "${PROJECT_SOURCE_DIR}/third_party/sqlite" CACHE PATH
    "Directory holding sqlite3.c and sqlite3.h (filled by scripts/fetch-sqlite)")
if(NOT EXISTS "${VESK_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "No SQLite amalgamation in ${VESK_SQLITE_DIR}: run scripts/fetch-sqlite")
endif()

set(VESK_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
foreach(dir nlohmann fmt CLI)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap")
  endif()
  if(NOT EXISTS "${VESK_HOST_HEADERS}/${dir}")
    file(MAKE_DIRECTORY "${VESK_HOST_HEADERS}")
    file(CREATE_LINK "/usr/include/${dir}" "${VESK_HOST_HEADERS}/${dir}" SYMBOLIC)
  endif()
endforeach()

add_library(vesk_host_headers INTERFACE)
target_include_directories(vesk_host_headers SYSTEM INTERFACE "${VESK_HOST_HEADERS}")
add_library(nlohmann_json::nlohmann_json ALIAS vesk_host_headers)
add_library(CLI11::CLI11 ALIAS vesk_host_headers)
add_library(vesk_fmt_header_only INTERFACE)
target_link_libraries(vesk_fmt_header_only INTERFACE vesk_host_headers)
target_compile_definitions(vesk_fmt_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vesk_fmt_header_only)

enable_language(C)
add_library(vesk_sqlite3 STATIC "${VESK_SQLITE_DIR}/sqlite3.c")
target_include_directories(vesk_sqlite3 SYSTEM PUBLIC "${VESK_SQLITE_DIR}")
# Paths as long as the system takes (the default stops at 260 characters,
# MAX_PATH); the manifest lets the system take them. The full-text index
# (FTS5) is what the message history searches with, as Debian's SQLite has.
target_compile_definitions(vesk_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION SQLITE_ENABLE_FTS5
                                                SQLITE_WIN32_MAX_PATH_CHARS=32767)
# The amalgamation is third-party code: our warning flags are not its.
target_compile_options(vesk_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS vesk_sqlite3)

if(VESK_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
