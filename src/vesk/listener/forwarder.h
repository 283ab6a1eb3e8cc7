// Hands the listener's own ready-made records (file drops) to its companion
// from a thread of its own, so that a slow companion spool (one that another
// connection holds locked for seconds) holds up nobody: the poll loop queues
// a record here and goes on. Records go out one after another in the order
// they were queued; one that cannot be kept is reported on standard error.
//
// A record goes straight into the companion's spool as a record event
// (forward_record), never over its endpoint: whatever arrives on an endpoint
// is a message from its sender, shown escaped, so that no sender can make a
// session see a record it did not get from its own listener.
//
// Thread safety: forward() may be called from any thread. The destructor
// waits until every queued record has gone out.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/layout/layout.h"
#include "platform/error.h"

namespace tandrel {

// Queues record, made by the listener sender, in the spool of recipient's
// perch as a record event, and raises the spool's flag. The companion shows
// it as it stands at its next look.
platform::Result<void> forward_record(const Home& home, const std::string& recipient, const std::string& sender,
                                      const std::string& record);

class Forwarder {
 public:
  // Records go to agents of home; vesk_id names the listener in its console
  // lines.
  Forwarder(Home home, std::string vesk_id);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void forward(std::string recipient, std::string sender, std::string record);

  // Waits until everything queued so far has gone out.
  void flush();

 private:
  struct Message {
    std::string recipient;
    std::string sender;
    std::string record;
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
