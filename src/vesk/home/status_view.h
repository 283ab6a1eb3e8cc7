// How `vesk status` shows a StatusReport: an aligned table for people, a
// detailed view of one listener, and JSON for tools. Times are relative to
// the report's own now ("in 4m", "12s ago"), so the views are pure functions
// of the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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
// waiting senders and pending alarms of each listener. self: the listener of
// the assistant session the command runs in; left_out: how many listeners
// keep_running left out.
std::string status_json(const StatusReport& report, bool detail, const std::optional<std::string>& self = std::nullopt,
                        std::size_t left_out = 0);

// The home as every --json document gives it: "home", the home looked in
// (its display path; null when none can be chosen), and "home_exists".
void add_home_members(nlohmann::ordered_json& document, const std::filesystem::path& looked_in, bool exists);

// How many of the newest waiting messages the detail views list.
inline constexpr std::size_t kDetailSenders = 5;

}  // namespace tandrel
