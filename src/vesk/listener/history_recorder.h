// Keeps the home's message history up to date for one listener, from a
// thread of its own, so that a history another process holds locked (for
// up to SQLite's busy time) holds up no message: the poll loop hands over
// what it has just shown and goes on. Messages are written in the order they
// were handed over, everything handed over since the last write in one
// transaction; a write that fails is dropped (the messages were shown; only
// their history lacks them) and reported once on standard error until a
// write succeeds again. The thread keeps its connection to the history open
// for the listener's life (KeptHistory): a message costs its transaction,
// not the opening and closing of the file, its log and its shared memory.
//
// The same thread prunes the history of the messages past the retention
// (history.h, from the home's settings.json, read at each prune): once when
// the listener starts, then at most once an hour.
//
// Thread safety: shown() may be called from any thread. The destructor
// writes what was handed over, then ends the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/layout/layout.h"
#include "common/store/history.h"

namespace tandrel {

class HistoryRecorder {
 public:
  // The history and settings of home; vesk_id names the listener in console
  // lines and is the recipient of what it shows.
  HistoryRecorder(const Home& home, std::string vesk_id);
  ~HistoryRecorder();
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;

  // Messages whose records were written to the session just now.
  void shown(std::vector<HistoryMessage> messages);

  // Waits until everything handed over so far is written (or dropped).
  void flush();

 private:
  void run();
  void prune_when_due();

  const std::filesystem::path settings_;
  const std::string vesk_id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<HistoryMessage>> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  // Owned by the thread.
  KeptHistory history_;
  std::optional<std::chrono::steady_clock::time_point> next_prune_;
  bool failing_ = false;
  std::thread thread_;
};

}  // namespace tandrel
