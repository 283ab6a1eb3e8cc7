// How a message of the home's history is shown: `vesk status <message id>`
// in detail, `vesk log` one line each, and both in JSON for tools (the same
// members the MCP tools hand on). Times are local with their offset, as
// `vesk status` shows them, and epoch seconds in JSON.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/store/history.h"

namespace tandrel {

// {"id", "from_id", "to_id", "re", "state", "sent_at", "receipt", "shown_at",
// "answered_by", "answered_at", "body"}: missing values are null (re and
// answered_by too, when there is none); state is state_name's.
nlohmann::ordered_json message_json(const HistoryMessage& message);

// The detail of one message, a line each: id, from, to, re, sent, state (in
// a receipt's words, and what the sender was told), shown, answered, text.
std::string message_detail(const HistoryMessage& message);

// The header of the log's lines.
inline constexpr std::string_view kLogHeader = "ID\tSENT\tFROM\tTO\tRE\tSTATE\tTEXT\n";

// One line of the log: id, time sent, sender ("-" for none), recipient, the
// id it answers ("-"), its last state (state_name), its text on one line.
std::string log_line(const HistoryMessage& message);

}  // namespace tandrel
