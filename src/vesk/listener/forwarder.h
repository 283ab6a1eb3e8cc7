// Hands messages to other agents from a thread of its own, so that a slow
// recipient (one that takes seconds to confirm, or never does) holds up
// nobody: the poll loop queues a message here and goes on. Messages go out
// one after another in the order they were queued, each with send_to_agent's
// guarantee (read by the recipient, or queued in its spool); one that is
// neither is reported on standard error.
//
// Thread safety: forward() may be called from any thread. The destructor
// waits until every queued message has gone out.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/layout/layout.h"

namespace tandrel {

class Forwarder {
 public:
  // Messages go to agents of home; vesk_id names the listener in its console
  // lines.
  Forwarder(Home home, std::string vesk_id);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void forward(std::string recipient, std::string sender, std::string body);

  // Waits until everything queued so far has gone out.
  void flush();

 private:
  struct Message {
    std::string recipient;
    std::string sender;
    std::string body;
  };

  void run();

  const Home home_;
  const std::string vesk_id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tandrel
