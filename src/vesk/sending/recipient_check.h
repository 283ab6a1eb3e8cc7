// Whether a recipient's id is one that this home knows. A message to an id
// that no listener ever ran under and nothing waits for is most likely a
// typo: it would wait in a spool of its own for ever, and the sender would
// hear that it was queued. Known: a listener ran under it (its perch holds a
// record, a ready file, a spool or an inbox), it has a registry row, an
// assistant session claimed it, or it has a pulse file. Only looks.
#pragma once

#include <string>
#include <vector>

#include "common/layout/layout.h"
#include "platform/error.h"

namespace tandrel {

bool recipient_known(const Home& home, const std::string& id);

// Makes the id known before any listener runs under it (its perch's inbox is
// created, private to the user): for a reader that serves an id without a
// listener (`vesk mcp --id`), whom other sessions send to. The error: why
// not.
platform::Result<void> make_recipient_known(const Home& home, const std::string& id);

// Every id the home knows, sorted and without repeats: for "did you mean".
std::vector<std::string> known_recipients(const Home& home);

}  // namespace tandrel
