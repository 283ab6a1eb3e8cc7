#include "vesk/listener/forwarder.h"

#include "common/base/clock.h"
#include "common/base/utf8.h"
#include "common/store/event.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "vesk/output/console_lines.h"

namespace tandrel {

platform::Result<void> forward_record(const Home& home, const std::string& recipient, const std::string& sender,
                                      const std::string& record) {
  // A spool row that is not text could never be shown; it is not queued.
  if (!is_valid_utf8(record)) {
    return std::unexpected(platform::make_error(platform::Errc::malformed, "the record is not valid UTF-8 text"));
  }
  const std::filesystem::path perch = home.perch(recipient).dir;
  TRY(enqueue_event(perch, Event{EventKind::record, sender, record, {}, {}, {}}, now_secs()));
  return {};
}

Forwarder::Forwarder(Home home, std::string vesk_id)
    : home_(std::move(home)), vesk_id_(std::move(vesk_id)), thread_([this] { run(); }) {}

Forwarder::~Forwarder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Forwarder::forward(std::string recipient, std::string sender, std::string record) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Message{std::move(recipient), std::move(sender), std::move(record)});
  }
  changed_.notify_all();
}

void Forwarder::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !sending_; });
}

void Forwarder::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping still sends what is queued: a forward is a promise.
    if (queue_.empty()) return;
    Message message = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    // A fault ends this one forward, never the thread (nor the process).
    try {
      try {
        const auto kept = forward_record(home_, message.recipient, message.sender, message.record);
        if (!kept) {
          print_forward_failed(vesk_id_, message.recipient, "not queued: " + sqlite::error_text(kept.error()));
        }
      } catch (const std::exception& fault) {
        print_forward_failed(vesk_id_, message.recipient, fault.what());
      }
    } catch (...) {
      // Standard error is gone; nothing left to tell.
    }
    lock.lock();
    sending_ = false;
    changed_.notify_all();
  }
}

}  // namespace tandrel
