// The bridge's own database, outbox.db in HOME/bridge (private, like the
// rest of the home), shared by `vesk send` and the bridge through SQLite's
// write-ahead log:
//   outgoing   messages for other machines: added by `vesk send` (waiting),
//              published by the bridge (stored), and moved on by the
//              receipts that come back (delivery_state.h)
//   watched    messages from other machines kept in a local spool whose
//              showing the bridge still watches, to tell their senders
//
// A message waits here for as long as the server cannot be reached, and
// survives any end of the bridge or the sender (commits are in the log at
// once; the log reaches the disk with the system's writeback, not at each
// commit, as the server's own file storage does): the bridge publishes what is waiting when
// it can, with the message's id as Nats-Msg-Id, until the server has
// acknowledged it.
//
// Thread safety: one Outbox belongs to one thread at a time; separate
// connections may be used from several threads and processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/store/sqlite_db.h"
#include "platform/error.h"
#include "vesk/bridge/delivery_state.h"

namespace tandrel::bridge {

struct OutboxMessage {
  std::int64_t seq = 0;  // queue order
  std::string id;  // its carrier id (carrier_id.h)
  std::string to_host;
  std::string to_id;
  std::string from_id;
  std::string body;
  std::int64_t created_ms = 0;
  DeliveryState state = DeliveryState::waiting;
  std::string detail;
  std::int64_t updated_ms = 0;
  std::string msg_id;  // the sender's message id in this home's history; may be empty
  std::string re;      // the id of the message it answers; empty for none
  bool operator==(const OutboxMessage&) const = default;
};

// One move of a message: to state, with the detail the receipt gave.
struct StateChange {
  std::string id;
  DeliveryState state = DeliveryState::stored;
  std::string detail;
};

// A message from another machine, kept in a local spool, whose showing is
// watched.
struct WatchedArrival {
  std::string id;
  std::string from_host;  // where the receipt goes
  std::string to_id;
  std::filesystem::path spool_dir;
  std::int64_t row_id = 0;
  std::int64_t kept_ms = 0;
  bool told_queued = false;  // its sender has been told it waits for a busy session
  bool operator==(const WatchedArrival&) const = default;
};

class Outbox {
 public:
  // Opens the file (creating the directory, private, and the file, private,
  // when missing) and its tables.
  static platform::Result<Outbox> open(const std::filesystem::path& file);

  // Adds a message as waiting; seq is given by the outbox.
  platform::Result<void> add(const OutboxMessage& message);

  // The oldest waiting messages, in queue order, at most limit.
  platform::Result<std::vector<OutboxMessage>> waiting(std::size_t limit);

  // Applies the changes that move their message forward, in one
  // transaction; the others are left out (a receipt that came after a later
  // one, a message unknown here). updated_ms is now_ms. The result is the
  // messages that moved, as they are now.
  platform::Result<std::vector<OutboxMessage>> apply(const std::vector<StateChange>& changes, std::int64_t now_ms);

  std::optional<OutboxMessage> find(const std::string& id);

  platform::Result<std::int64_t> count_waiting();

  // Deletes messages that reached the end of their way (shown, refused)
  // before before_ms, and those that stayed stored or queued since
  // stale_before_ms (their receipt cannot come any more).
  platform::Result<void> prune(std::int64_t before_ms, std::int64_t stale_before_ms);

  // The watched arrivals.
  platform::Result<void> watch(const std::vector<WatchedArrival>& arrivals);
  platform::Result<std::vector<WatchedArrival>> watched();
  platform::Result<void> mark_told_queued(const std::vector<std::string>& ids);
  platform::Result<void> unwatch(const std::vector<std::string>& ids);

 private:
  explicit Outbox(sqlite::Database db) : db_(std::move(db)) {}
  sqlite::Database db_;
};

}  // namespace tandrel::bridge
