// The one owner of an operating-system handle: a descriptor on POSIX (a file,
// a socket, a pipe end), a HANDLE or SOCKET on Windows. It is the only place
// that closes one; every class that owns a handle holds a UniqueHandle and
// moves with it.
//
// The native value is kept as a long long so that no OS type appears here;
// each implementation converts it back (an int descriptor on POSIX).
//
// Thread safety: a value; one owner at a time.
#pragma once

#include <utility>

#include "platform/error.h"

namespace tandrel::platform {

class UniqueHandle {
 public:
  using Native = long long;
  static constexpr Native kInvalid = -1;

  UniqueHandle() = default;
  explicit UniqueHandle(Native handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kInvalid);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Native get() const { return handle_; }
  bool valid() const { return handle_ != kInvalid; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  Native release() { return std::exchange(handle_, kInvalid); }

  // Closes now and reports the result (a delayed write error can surface only
  // at close); the handle is released either way. Nothing to close is success.
  Result<void> close();

 private:
  // Closes, ignoring the result.
  void reset() noexcept;

  Native handle_ = kInvalid;
};

}  // namespace tandrel::platform
