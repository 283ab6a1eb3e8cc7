// Test support: messages carry ids drawn at random, which outputs compared
// as a whole leave out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandrel::testing {

// The text without the id attribute of event records (` id="k3v9x2m"`) and
// without the "message k3v9x2m " that opens a receipt line.
std::string without_message_ids(std::string_view text);

// Every message id in the text, in order: the id attributes of its records
// and the ids its receipt lines name.
std::vector<std::string> message_ids_in(std::string_view text);

}  // namespace tandrel::testing
