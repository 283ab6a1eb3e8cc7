// The one output sink of the process. Event records and the single
// PULSE_TRIGGER line go to standard output; console, trace and failure lines
// to standard error. Each call writes its text whole while holding a lock, so
// lines written by several threads never interleave, also when both streams
// go to one file. A writer that a stream holds up (a session that does not
// read) therefore holds up every other writer: threads that must never wait
// (the message intake) write nothing here.
//
// Standard output is what the session is shown: a failed write there throws
// std::system_error, so that nothing is taken as shown that was not.
// Standard error only informs whoever watches the console: a failed write
// there is dropped, and the writer goes on.
//
// Tests swap the sink for a capturing one with ScopedOutputCapture.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tandrel {

enum class Stream { out, err };

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes text (normally one or more whole lines) to the stream as one unit.
  virtual void write(Stream stream, std::string_view text) = 0;
};

// The sink in use: the process's standard streams unless a test replaced it.
OutputSink& output();

// Makes the standard sink leave the colour escapes out of what it writes to
// the stream (a console that would show them as text). For main.
void set_escapes_left_out(Stream stream, bool left_out);

// The text without its ANSI escape sequences (ESC [ parameters, final byte;
// or ESC and one character).
std::string without_escapes(std::string_view text);

inline void write_out(std::string_view text) { output().write(Stream::out, text); }
inline void write_err(std::string_view text) { output().write(Stream::err, text); }

// Collects everything written to it; safe to read while writers run.
class CaptureSink : public OutputSink {
 public:
  void write(Stream stream, std::string_view text) override;
  std::string out() const;
  std::string err() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
};

// Routes all output to the given sink for the life of this object (a test's
// sink that fails, say). The sink must outlive it.
class ScopedOutputSink {
 public:
  explicit ScopedOutputSink(OutputSink& sink);
  ~ScopedOutputSink();
  ScopedOutputSink(const ScopedOutputSink&) = delete;
  ScopedOutputSink& operator=(const ScopedOutputSink&) = delete;

 private:
  OutputSink* previous_;
};

// Routes all output to a CaptureSink for the life of this object.
class ScopedOutputCapture {
 public:
  ScopedOutputCapture();
  ~ScopedOutputCapture();
  ScopedOutputCapture(const ScopedOutputCapture&) = delete;
  ScopedOutputCapture& operator=(const ScopedOutputCapture&) = delete;

  std::string out() const { return sink_.out(); }
  std::string err() const { return sink_.err(); }
  void clear() { sink_.clear(); }

 private:
  CaptureSink sink_;
  OutputSink* previous_;
};

}  // namespace tandrel
