// One message row of a spool as it is read back: by the listener that shows
// it, by the commands that list what waits, and by `vesk status`.
#pragma once

#include <cstdint>
#include <string>

namespace tandrel {

struct SpoolRow {
  std::int64_t id = 0;  // the queue order; ids are never reused
  std::string from_id;  // empty: no sender
  std::string body;
  std::int64_t created_at = 0;  // epoch seconds
  bool operator==(const SpoolRow&) const = default;
};

}  // namespace tandrel
