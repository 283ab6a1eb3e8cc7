#include "vesk/listener/history_recorder.h"

#include "common/base/clock.h"
#include "common/store/sqlite_error.h"
#include "vesk/output/console_lines.h"

namespace tandrel {
namespace {

constexpr std::chrono::hours kPruneEvery{1};

}  // namespace

HistoryRecorder::HistoryRecorder(const Home& home, std::string vesk_id)
    : settings_(home.settings()), vesk_id_(std::move(vesk_id)), history_(home.history()), thread_([this] { run(); }) {}

HistoryRecorder::~HistoryRecorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HistoryRecorder::shown(std::vector<HistoryMessage> messages) {
  if (messages.empty()) return;
  for (HistoryMessage& message : messages) message.to_id = vesk_id_;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(messages));
  }
  changed_.notify_all();
}

void HistoryRecorder::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void HistoryRecorder::prune_when_due() {
  const auto now = clock().monotonic_now();
  if (next_prune_ && now < *next_prune_) return;
  next_prune_ = now + kPruneEvery;
  const std::int64_t before = now_secs() - history_retention_in(settings_).count();
  if (const auto pruned = history_.prune(before); !pruned && !failing_) {
    failing_ = true;
    print_history_not_kept(vesk_id_, "cannot prune it: " + sqlite::error_text(pruned.error()));
  }
}

void HistoryRecorder::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    writing_ = true;
    lock.unlock();
    // A fault ends this one step, never the thread (nor the process).
    try {
      prune_when_due();
    } catch (...) {
    }
    lock.lock();
    writing_ = false;
    changed_.notify_all();
    changed_.wait_for(lock, kPruneEvery, [this] { return stopping_ || !queue_.empty(); });
    // Stopping still writes what was handed over.
    if (queue_.empty()) {
      if (stopping_) return;
      continue;
    }
    // Whatever was handed over meanwhile goes into one transaction: one
    // commit, however many writes the session was shown while the last one
    // was made.
    std::vector<HistoryMessage> batch = std::move(queue_.front());
    queue_.pop_front();
    for (std::vector<HistoryMessage>& more : queue_) {
      batch.insert(batch.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    queue_.clear();
    writing_ = true;
    lock.unlock();
    try {
      if (const auto kept = history_.record_shown(batch, now_secs()); !kept) {
        if (!failing_) print_history_not_kept(vesk_id_, sqlite::error_text(kept.error()));
        failing_ = true;
      } else {
        failing_ = false;
      }
    } catch (...) {
      // Standard error is gone, or the clock is before 1970; nothing left to
      // tell.
    }
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace tandrel
