/*
 * Composes the bridge's console lines and writes them to standard error. The print functions only
 * word their text and pass it to line, which adds the common prefix and the line end; trace_bridge
 * writes directly, in a format of its own.
 */
#include "vesk/bridge/console.h"

#include <fmt/format.h>

#include "common/base/one_line.h"
#include "common/base/output.h"
#include "common/base/trace.h"

#include <chrono>
#include "vesk/output/version.h"

namespace tandrel::bridge {
namespace {

// Only the text passes through one_line, so that a reason or detail from elsewhere cannot break
// the line in two; what and host are written as given.
void line(std::string_view what, std::string_view host, std::string_view text) {
  write_err(fmt::format("BRIDGE-{}:{} {}\n", what, host, one_line(text, OneLine::console)));
}

// The separator depends on what is already joined: "a" and "b" give "a, b", and an empty list
// gives an empty text.
std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += (all.empty() ? "" : ", ") + text;
  return all;
}

}  // namespace

void print_bridge_ready(std::string_view host, const std::vector<std::string>& servers) {
  line("READY", host, fmt::format("(tandrel v{}) servers: {}", kVeskVersion, joined(servers)));
}

void print_bridge_connected(std::string_view host, std::string_view server) {
  line("CONNECTED", host, fmt::format("to {}", server));
}

// Either part may be empty: no server and the detail "timeout" give "from the server: timeout;
// reconnecting", and an empty detail drops its colon too.
void print_bridge_disconnected(std::string_view host, std::string_view server, std::string_view detail) {
  line("DISCONNECTED", host,
       fmt::format("from {}{}{}; reconnecting, and messages for other machines wait in the outbox",
                   server.empty() ? "the server" : server, detail.empty() ? "" : ": ", detail));
}

void print_bridge_fault(std::string_view host, std::string_view detail) { line("FAULT", host, detail); }

void print_bridge_closed(std::string_view host) { line("CLOSED", host, "the connection will not be tried again"); }

// A waiting count of 0 can also mean that the outbox could not be counted, since the loop passes 0
// then.
void print_outbox_held(std::string_view host, std::int64_t waiting, std::string_view reason) {
  line("HELD", host, fmt::format("{} message{} wait in the outbox: {}", waiting, waiting == 1 ? "" : "s", reason));
}

void print_outbox_moving(std::string_view host) { line("MOVING", host, "the outbox is going out again"); }

void print_message_refused(std::string_view host, std::string_view message_id, std::string_view to,
                           std::string_view from, std::string_view reason) {
  line("REFUSED", host, fmt::format("message {} for {} from {}: {}", message_id, to, from, reason));
}

void print_arrivals_held(std::string_view host, std::size_t count, std::string_view reason) {
  line("ARRIVALS-HELD", host,
       fmt::format("{} message{} from other machines not kept yet (the server sends them again): {}", count,
                   count == 1 ? "" : "s", reason));
}

void print_bridge_unreadable(std::string_view host, std::string_view what, std::string_view reason) {
  line("UNREADABLE", host, fmt::format("{}: {}", what, reason));
}

void print_bridge_stop(std::string_view host) { line("STOP", host, "the bridge has ended"); }

void trace_bridge(std::string_view host, std::string_view what) {
  if (!trace_enabled()) return;
  // Despite its name, ms holds microseconds.
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Prints milliseconds, cut to their last six digits, then the microseconds: 1700000123456789
  // gives 123456.789. The figure starts over every 1000 seconds, so it serves to compare nearby
  // lines, not to date them.
  write_err(fmt::format("[BRIDGE-TRACE] {}.{:03} {}: {}\n", ms / 1000 % 1000000, ms % 1000, host, what));
}

}  // namespace tandrel::bridge
