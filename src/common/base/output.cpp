/*
 * Passes all output through one replaceable sink. output() reads an atomic pointer at each call
 * and falls back to the standard streams when it is null, so a swap takes effect with the next
 * write. The scoped classes exchange that pointer and put the earlier one back, which means that
 * nested scopes must end in reverse order.
 */
#include "common/base/output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace tandrel {
namespace {

// Writes to the C streams, flushing after each unit so that a reader of the
// pipe sees every line as soon as it is complete.
class StandardStreamsSink : public OutputSink {
 public:
  void write(Stream stream, std::string_view text) override {
    const bool out = stream == Stream::out;
    std::FILE* file = out ? stdout : stderr;
    std::string plain;
    // Stripping happens before the lock is taken, so other writers do not wait for it; plain must
    // live until fwrite is done, as text then points into it.
    if ((out ? out_without_escapes_ : err_without_escapes_).load()) {
      plain = without_escapes(text);
      text = plain;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The flush belongs to the test: fwrite may only fill the buffer, and the stream's failure
    // then shows up in fflush.
    if (std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0) return;
    // Saved first, because later library calls may change errno.
    const int error = errno;
    // The stream's error mark stays set until cleared, and would otherwise outlast this failed
    // write.
    std::clearerr(file);
    if (out) throw std::system_error(error, std::generic_category(), "write to standard output");
  }

  void set_escapes_left_out(Stream stream, bool left_out) {
    (stream == Stream::out ? out_without_escapes_ : err_without_escapes_).store(left_out);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> out_without_escapes_{false};
  std::atomic<bool> err_without_escapes_{false};
};

StandardStreamsSink& standard_sink() {
  static StandardStreamsSink sink;
  return sink;
}

std::atomic<OutputSink*> current_sink{nullptr};

}  // namespace

void set_escapes_left_out(Stream stream, bool left_out) { standard_sink().set_escapes_left_out(stream, left_out); }

std::string without_escapes(std::string_view text) {
  constexpr char kEscape = '\x1b';
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != kEscape) {
      plain += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // Parameter and intermediate bytes, up to the final byte (@ to ~).
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
    } else {
      ++i;
    }
  }
  return plain;
}

OutputSink& output() {
  OutputSink* sink = current_sink.load();
  return sink != nullptr ? *sink : standard_sink();
}

void CaptureSink::write(Stream stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  (stream == Stream::out ? out_ : err_).append(text);
}

std::string CaptureSink::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string CaptureSink::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  out_.clear();
  err_.clear();
}

ScopedOutputSink::ScopedOutputSink(OutputSink& sink) : previous_(current_sink.exchange(&sink)) {}

ScopedOutputSink::~ScopedOutputSink() { current_sink.store(previous_); }

ScopedOutputCapture::ScopedOutputCapture() : previous_(current_sink.exchange(&sink_)) {}

ScopedOutputCapture::~ScopedOutputCapture() { current_sink.store(previous_); }

}  // namespace tandrel
