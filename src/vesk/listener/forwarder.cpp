#include "vesk/listener/forwarder.h"

#include "common/wire/loopback_transport.h"
#include "vesk/output/console_lines.h"

namespace tandrel {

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

void Forwarder::forward(std::string recipient, std::string sender, std::string body) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Message{std::move(recipient), std::move(sender), std::move(body)});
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
        const SendReceipt receipt = send_to_agent(home_, message.recipient, message.sender, message.body);
        if (receipt.status == SendReceipt::Status::failed || receipt.status == SendReceipt::Status::refused) {
          print_forward_failed(vesk_id_, message.recipient, receipt.error ? receipt.error->context : "not delivered");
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
