// The one error type of the OS layer and of the code built on it: a code to
// branch on and a short context text saying what was being done. Callers
// compare codes (std::errc values, or Errc below for conditions the system has
// no code for), never message texts.
//
// Thread safety: values; all functions may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace tandrel::platform {

// Conditions of our own that no operating-system code names.
enum class Errc {
  peer_closed_early = 1,  // the peer ended the stream before the bytes asked for arrived
  short_write,            // a write accepted zero bytes
  not_found,              // a lookup found nothing (a program on the search path, say)
  refused,                // a check said no (a peer of another user, say)
  malformed,              // input that does not have the required form
  too_large,              // input larger than the limit that applies to it
  not_regular_file,       // a path where a regular file belongs names something else (a FIFO, a directory)
};

const std::error_category& error_category();
std::error_code make_error_code(Errc code);

}  // namespace tandrel::platform

template <>
struct std::is_error_code_enum<tandrel::platform::Errc> : std::true_type {};

namespace tandrel::platform {

struct Error {
  std::error_code code;
  std::string context;  // what was being done, e.g. "open /tmp/x"; may be empty

  // The description of the code alone, as the system words it
  // ("No such file or directory").
  std::string description() const { return code.message(); }
  // "<context>: <description>", or the description alone without context.
  std::string message() const {
    return context.empty() ? description() : context + ": " + description();
  }
  bool operator==(std::errc other) const { return code == other; }
  // Errc, or the code enum of a layer above (found by its make_error_code).
  template <class Code>
    requires std::is_error_code_enum_v<Code>
  bool operator==(Code other) const {
    return code == make_error_code(other);
  }
};

template <class T>
using Result = std::expected<T, Error>;

// The error of the last failed system call of this thread (errno on POSIX,
// GetLastError on Windows), with context.
Error last_os_error(std::string context = {});
// A native error number of this system (an errno value on POSIX, a Win32
// error code on Windows), with context.
Error os_error(int native_code, std::string context = {});

template <class Code>
  requires std::is_error_code_enum_v<Code>
Error make_error(Code code, std::string context = {}) {
  return Error{make_error_code(code), std::move(context)};
}
inline Error make_error(std::errc code, std::string context = {}) {
  return Error{std::make_error_code(code), std::move(context)};
}

}  // namespace tandrel::platform

// For a line that only passes an error upward: when the expression's Result
// holds an error, the calling function returns it (its own Result may hold
// another value type).
#define TRY(expression)                                                         \
  do {                                                                          \
    if (auto&& tandrel_tried_ = (expression); !tandrel_tried_) {                \
      return std::unexpected(std::move(tandrel_tried_).error());                \
    }                                                                           \
  } while (false)

// As TRY, then declares name as a reference to the Result's value, which
// lives to the end of the enclosing block.
#define TRY_VALUE(name, expression)                                             \
  auto&& name##_tried_ = (expression);                                          \
  if (!name##_tried_) return std::unexpected(std::move(name##_tried_).error()); \
  auto& name = *name##_tried_
