// Standard input read as it comes, by one thread, in a way that another
// thread can stop at any moment: for a server whose requests come on
// standard input until its client closes it, and that must also end when it
// is interrupted while it waits for the next one.
//
// Thread safety: read() belongs to one thread; stop() may be called from any
// thread at any time while the reader lives.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "platform/error.h"

namespace tandrel::platform {

struct InputChunk {
  enum class Kind {
    data,     // size bytes were read into the buffer
    end,      // the input has ended (closed by its writer, or unreadable)
    stopped,  // stop() was called, before or during the read
  };
  Kind kind = Kind::end;
  std::size_t size = 0;
};

class StandardInputReader {
 public:
  // Errors: the objects that stop() needs could not be made (descriptors
  // exhausted).
  static Result<StandardInputReader> open();

  StandardInputReader(StandardInputReader&&) noexcept;
  StandardInputReader& operator=(StandardInputReader&&) noexcept;
  StandardInputReader(const StandardInputReader&) = delete;
  StandardInputReader& operator=(const StandardInputReader&) = delete;
  ~StandardInputReader();

  // Blocks until some bytes have come, the input has ended, or stop() was
  // called. Once stopped, every read says so at once. Never fails: an error
  // of the input counts as its end.
  InputChunk read(std::span<char> buffer);

  // Ends the read that runs now, or the next one. Never fails.
  void stop() noexcept;

 private:
  struct State;
  explicit StandardInputReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tandrel::platform
