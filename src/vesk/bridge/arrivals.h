// Messages from other machines, kept in the recipient's spool together with
// the record of their ids (table bridge_arrivals of spool.db), in one
// transaction: a message whose id is recorded is in the spool, and one whose
// id is not recorded was never queued. A redelivery (the server sends again
// what was not acknowledged when the bridge stopped) is therefore recognised
// by its id and queued no second time, whenever the bridge was stopped.
//
// Thread safety: any thread; the database is shared through SQLite's locking.
// One bridge per home keeps arrivals, so no two keep the same id at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tandrel::bridge {

struct Arrival {
  std::string message_id;  // its carrier id (carrier_id.h), by which a redelivery is known
  std::string from_id;     // as the session is shown it: "api@laptop"
  std::string body;
  std::string msg_id;  // the sender's message id, shown with it; empty: the listener gives it one
  std::string re;      // the id of the message it answers; empty for none
};

struct KeptArrival {
  std::string message_id;
  std::int64_t row_id = 0;  // the spool row that holds it
  bool earlier = false;     // it was kept before: this was a redelivery
  bool operator==(const KeptArrival&) const = default;
};

// Keeps the arrivals in dir's spool (in their order) and records their ids,
// all in one transaction; those recorded already, and repeats within the
// batch, are not queued again. One result per arrival, in order. On an
// error nothing of the batch is kept.
platform::Result<std::vector<KeptArrival>> keep_arrivals(const std::filesystem::path& dir,
                                                          const std::vector<Arrival>& arrivals, std::int64_t now);

// Deletes the records kept before the given epoch second: a redelivery that
// late cannot come (the stream keeps its messages for less).
platform::Result<void> forget_arrivals_before(const std::filesystem::path& dir, std::int64_t before);

}  // namespace tandrel::bridge
