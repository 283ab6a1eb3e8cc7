#include "vesk/bridge/wire.h"

#include <nlohmann/json.hpp>

#include "common/base/message_id.h"
#include "vesk/bridge/carrier_id.h"

namespace tandrel::bridge {
namespace {

using nlohmann::ordered_json;
using nlohmann::json;

constexpr int kWireVersion = 1;

std::expected<json, std::string> object_of(std::string_view text) {
  try {
    json document = json::parse(text);
    if (!document.is_object()) return std::unexpected("not a JSON object");
    return document;
  } catch (const json::exception& error) {
    return std::unexpected(std::string("not JSON: ") + error.what());
  }
}

// Reads a member of the required type into out; the error names it.
template <class T>
std::optional<std::string> take(const json& document, const char* name, T& out) {
  const auto found = document.find(name);
  if (found == document.end()) return std::string("no \"") + name + "\"";
  if constexpr (std::is_same_v<T, std::string>) {
    if (!found->is_string()) return std::string("\"") + name + "\" is not a text";
  } else {
    if (!found->is_number_integer()) return std::string("\"") + name + "\" is not a whole number";
  }
  out = found->get<T>();
  return std::nullopt;
}

// A member that holds a message id, or "" when it is missing or holds none.
std::string optional_id(const json& document, const char* name) {
  const auto found = document.find(name);
  if (found == document.end() || !found->is_string()) return {};
  const auto& text = found->get_ref<const std::string&>();
  return tandrel::is_message_id(text) ? text : std::string();
}

}  // namespace

std::string message_json(const WireMessage& message) {
  return ordered_json{{"v", kWireVersion},        {"id", message.id},         {"from", message.from_id},
                      {"from_host", message.from_host}, {"to", message.to_id},      {"to_host", message.to_host},
                      {"body", message.body},      {"sent_ms", message.sent_ms}, {"msg_id", message.msg_id},
                      {"re", message.re}}
      .dump();
}

std::expected<WireMessage, std::string> parse_message(std::string_view text) {
  auto document = object_of(text);
  if (!document) return std::unexpected(document.error());
  WireMessage message;
  for (auto fault : {take(*document, "id", message.id), take(*document, "from", message.from_id),
                     take(*document, "from_host", message.from_host), take(*document, "to", message.to_id),
                     take(*document, "to_host", message.to_host), take(*document, "body", message.body),
                     take(*document, "sent_ms", message.sent_ms)}) {
    if (fault) return std::unexpected(*fault);
  }
  if (!is_carrier_id(message.id)) return std::unexpected("an \"id\" that is not a message id");
  // Added later than the rest: a bridge that knows nothing of them sends
  // neither.
  message.msg_id = optional_id(*document, "msg_id");
  message.re = optional_id(*document, "re");
  return message;
}

std::string receipts_json(const std::vector<WireReceipt>& receipts) {
  ordered_json list = ordered_json::array();
  for (const WireReceipt& receipt : receipts) {
    list.push_back({{"id", receipt.id},
                    {"state", state_text(receipt.state)},
                    {"detail", receipt.detail},
                    {"host", receipt.host},
                    {"at_ms", receipt.at_ms}});
  }
  return ordered_json{{"v", kWireVersion}, {"receipts", std::move(list)}}.dump();
}

std::expected<std::vector<WireReceipt>, std::string> parse_receipts(std::string_view text) {
  auto document = object_of(text);
  if (!document) return std::unexpected(document.error());
  const auto list = document->find("receipts");
  if (list == document->end() || !list->is_array()) return std::unexpected("no \"receipts\" array");
  std::vector<WireReceipt> receipts;
  for (const json& entry : *list) {
    if (!entry.is_object()) return std::unexpected("a receipt that is not an object");
    WireReceipt receipt;
    std::string state;
    for (auto fault : {take(entry, "id", receipt.id), take(entry, "state", state), take(entry, "detail", receipt.detail),
                       take(entry, "host", receipt.host), take(entry, "at_ms", receipt.at_ms)}) {
      if (fault) return std::unexpected(*fault);
    }
    const auto parsed = parse_state(state);
    if (!parsed || *parsed == DeliveryState::waiting) return std::unexpected("an unknown state \"" + state + "\"");
    if (!is_carrier_id(receipt.id)) return std::unexpected("an \"id\" that is not a message id");
    receipt.state = *parsed;
    receipts.push_back(std::move(receipt));
  }
  return receipts;
}

std::string presence_json(const Presence& presence) {
  ordered_json listeners = ordered_json::array();
  for (const PresentListener& listener : presence.listeners) {
    listeners.push_back({{"id", listener.id},
                         {"session", listener.busy ? "busy" : "idle"},
                         {"since", listener.since ? ordered_json(*listener.since) : ordered_json(nullptr)},
                         {"version", listener.version ? ordered_json(*listener.version) : ordered_json(nullptr)}});
  }
  return ordered_json{{"v", kWireVersion},           {"host", presence.host},   {"version", presence.version},
                      {"since_ms", presence.since_ms}, {"at_ms", presence.at_ms}, {"listeners", std::move(listeners)}}
      .dump();
}

std::expected<Presence, std::string> parse_presence(std::string_view text) {
  auto document = object_of(text);
  if (!document) return std::unexpected(document.error());
  Presence presence;
  for (auto fault : {take(*document, "host", presence.host), take(*document, "version", presence.version),
                     take(*document, "since_ms", presence.since_ms), take(*document, "at_ms", presence.at_ms)}) {
    if (fault) return std::unexpected(*fault);
  }
  const auto listeners = document->find("listeners");
  if (listeners == document->end() || !listeners->is_array()) return std::unexpected("no \"listeners\" array");
  for (const json& entry : *listeners) {
    if (!entry.is_object()) return std::unexpected("a listener that is not an object");
    PresentListener listener;
    std::string session;
    if (auto fault = take(entry, "id", listener.id)) return std::unexpected(*fault);
    if (auto fault = take(entry, "session", session)) return std::unexpected(*fault);
    if (session != "idle" && session != "busy") return std::unexpected("a session neither idle nor busy");
    listener.busy = session == "busy";
    if (const auto since = entry.find("since"); since != entry.end() && since->is_number_integer()) {
      listener.since = since->get<std::int64_t>();
    }
    if (const auto version = entry.find("version"); version != entry.end() && version->is_string()) {
      listener.version = version->get<std::string>();
    }
    presence.listeners.push_back(std::move(listener));
  }
  return presence;
}

std::string shown_sender(const WireMessage& message) { return message.from_id + "@" + message.from_host; }

}  // namespace tandrel::bridge
