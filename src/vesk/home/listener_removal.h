// Removing what a stopped listener left behind (its perch, its pulse file,
// its registry row), so that a mistyped id does not stay in `vesk status`
// for good. Nothing that still waits to be shown is removed unless forced,
// and a running listener is never touched.
#pragma once

#include <expected>
#include <string>

namespace tandrel {

// Why nothing (or not everything) was removed; the refusal's text says it
// for a person.
enum class RemovalRefusal {
  unreadable,      // the home's listeners cannot be listed
  holds_nested,    // its perch holds the perches of other ids
  unknown,         // nothing is known of the id in the home
  running,         // it runs
  locked,          // another writer holds its pulse file's lock
  waiting,         // messages or alarms wait for it, and force was not given
  partly_removed,  // some of it could not be removed
};

struct RemovalRefused {
  RemovalRefusal kind;
  std::string text;  // one sentence or two, without a program name
};

// Removes every perch, the pulse file and the registry row of the stopped
// listener id, holding the pulse file's lock throughout so that an alarm
// added meanwhile starts a new pulse file. With force, what still waits for
// it (queued messages, pending alarms, set-aside alarm text) goes too.
// Success is the receipt: "<id> forgotten: removed …; discarded …".
std::expected<std::string, RemovalRefused> remove_stopped_listener(const std::string& id, bool force);

}  // namespace tandrel
