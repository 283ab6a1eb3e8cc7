// How `vesk status` shows a StatusReport: an aligned table for people, a
// detailed view of one listener, and JSON for tools. Times are relative to
// the report's own now ("in 4m", "12s ago"), so the views are pure functions
// of the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vesk/home/status_report.h"

namespace tandrel {

// One row per listener, cut to fit width (70 columns at least; narrower
// screens wrap): long texts are cut, and the trailing columns after ALARMS
// are left out when cutting is not enough. Unreadable files are listed under
// the table.
std::string status_table(const StatusReport& report, std::size_t width);

// Every field of each listener, its last few waiting senders and every
// pending alarm.
std::string status_detail(const StatusReport& report);

// A JSON document with snake_case keys and epoch seconds; detail adds the
// waiting senders and pending alarms of each listener.
std::string status_json(const StatusReport& report, bool detail);

// How many of the newest waiting messages the detail views list.
inline constexpr std::size_t kDetailSenders = 5;

}  // namespace tandrel
