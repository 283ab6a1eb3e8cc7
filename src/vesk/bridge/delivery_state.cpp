/*
 * Maps delivery states to their texts and back through one table, and decides which changes a
 * receipt may make.
 */
#include "vesk/bridge/delivery_state.h"

#include <array>
#include <utility>

namespace tandrel::bridge {
namespace {

constexpr std::array<std::pair<DeliveryState, std::string_view>, 6> kTexts{{
    {DeliveryState::waiting, "waiting"},
    {DeliveryState::stored, "stored"},
    {DeliveryState::kept, "kept"},
    {DeliveryState::queued, "queued"},
    {DeliveryState::shown, "shown"},
    {DeliveryState::refused, "refused"},
}};

}  // namespace

std::string_view state_text(DeliveryState state) {
  for (const auto& [known, text] : kTexts) {
    if (known == state) return text;
  }
  // Reached only by a value outside the table; parse_state instead reports an unknown text as
  // nullopt.
  return "waiting";
}

std::optional<DeliveryState> parse_state(std::string_view text) {
  for (const auto& [state, known] : kTexts) {
    if (known == text) return state;
  }
  return std::nullopt;
}

// Compares enum positions, so the order of declaration matters: kept to shown passes, while shown
// to kept, or a repeated state, does not. A shown message can no longer be refused.
bool moves_forward(DeliveryState from, DeliveryState to) {
  if (from == DeliveryState::refused) return false;
  if (to == DeliveryState::refused) return from != DeliveryState::shown;
  return static_cast<int>(to) > static_cast<int>(from);
}

bool settled(DeliveryState state) {
  return state == DeliveryState::queued || state == DeliveryState::shown || state == DeliveryState::refused;
}

}  // namespace tandrel::bridge
