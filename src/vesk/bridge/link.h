// The bridge's one way to the server: a small interface over the transport,
// so that everything above it (the publishing of the outbox, the keeping of
// arrivals, receipts, presence) is the same whatever carries the messages,
// and can be tested without a server. nats_link.h is the real one, over
// NATS JetStream.
//
// What the interface promises:
//   - publish: a message is stored only when the server says so; a time-out
//     or any failure says nothing either way, and the message is published
//     again later with the same id, which the server drops as a copy while
//     its duplicate window lasts;
//   - fetch: messages of a durable consumer stay the consumer's until they
//     are acknowledged, and come again after a while when they are not;
//   - presence: one value per key, which the server forgets after the
//     bucket's time to live unless it is put again.
//
// Thread safety: every member may be called from any thread at any time;
// the events are told on a thread of the transport's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tandrel::bridge {

// How long a key of the presence bucket lives unless it is put again, and
// how often a bridge puts its own.
inline constexpr std::chrono::seconds kPresenceTimeToLive{30};
inline constexpr std::chrono::seconds kPresenceInterval{10};

// How long the stream keeps a message that nobody acknowledged, and how
// long the server recognises a message published again by its id.
inline constexpr std::chrono::hours kStreamMaxAge{24 * 14};
inline constexpr std::chrono::minutes kDuplicateWindow{10};

// How long a fetched message stays the consumer's before it comes again.
inline constexpr std::chrono::seconds kAckWait{30};

struct LinkEvent {
  enum class Kind {
    connected,     // first connection, or again after a loss
    disconnected,  // the connection was lost; the link reconnects by itself
    fault,         // the server or the client reports a fault (a subject refused, say): detail
    closed,        // the link gave up and will not connect again
  };
  Kind kind = Kind::connected;
  std::string server;  // the server's URL, without any user or password
  std::string detail;
};
using LinkEventHandler = std::function<void(const LinkEvent&)>;

struct Publication {
  std::string subject;
  std::string message_id;  // Nats-Msg-Id
  std::string payload;
};

struct Published {
  bool stored = false;
  std::string error;  // not stored: why (a time-out, a refusal), for the console
};

// A fetched message; acknowledging it tells the server it was kept.
class Fetched {
 public:
  virtual ~Fetched() = default;
  virtual const std::string& payload() const = 0;
  virtual std::uint64_t times_delivered() const = 0;
  virtual void acknowledge() = 0;
};

enum class Consumer { messages, receipts };

class Link {
 public:
  virtual ~Link() = default;

  virtual bool connected() const = 0;

  // Creates what the bridge of host uses on the server when it is missing:
  // the stream, host's two durable consumers, the presence bucket.
  virtual platform::Result<void> prepare(const std::string& host) = 0;

  // The largest payload the server takes.
  virtual std::size_t max_payload() const = 0;

  // Publishes each message and waits up to timeout for the server's word.
  // One result per publication, in order.
  virtual std::vector<Published> publish(const std::vector<Publication>& publications,
                                         std::chrono::milliseconds timeout) = 0;

  // Up to max messages of host's consumer, waiting up to timeout for the
  // first (a time-out is an empty list, not an error).
  virtual platform::Result<std::vector<std::unique_ptr<Fetched>>> fetch(Consumer consumer, std::size_t max,
                                                                       std::chrono::milliseconds timeout) = 0;

  virtual platform::Result<void> put_presence(const std::string& key, const std::string& value) = 0;
  virtual platform::Result<void> delete_presence(const std::string& key) = 0;
  // Every live key with its value.
  virtual platform::Result<std::map<std::string, std::string>> read_presence() = 0;
};

}  // namespace tandrel::bridge
