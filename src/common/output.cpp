/*
 * Routes program output through one replaceable sink. output() hands back the installed sink, or a
 * process-wide writer to the C streams when none is installed. The scoped types swap a sink in and
 * later put the previous one back, so nested scopes must end in reverse order of creation.
 */
#include "common/output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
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
    // One lock serves both streams, so units written here by different threads cannot interleave.
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0) return;
    // Saved before clearerr, which may change errno. A failed write to standard error is dropped;
    // only standard output throws.
    const int error = errno;
    std::clearerr(file);
    if (out) throw std::system_error(error, std::generic_category(), "write to standard output");
  }

 private:
  std::mutex mutex_;
};

StandardStreamsSink& standard_sink() {
  static StandardStreamsSink sink;
  return sink;
}

std::atomic<OutputSink*> current_sink{nullptr};

}  // namespace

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

// Only the address is published, so the sink must outlive this scope.
ScopedOutputSink::ScopedOutputSink(OutputSink& sink) : previous_(current_sink.exchange(&sink)) {}

ScopedOutputSink::~ScopedOutputSink() { current_sink.store(previous_); }

ScopedOutputCapture::ScopedOutputCapture() : previous_(current_sink.exchange(&sink_)) {}

ScopedOutputCapture::~ScopedOutputCapture() { current_sink.store(previous_); }

}  // namespace tandrel
