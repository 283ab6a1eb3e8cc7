#include "vesk/new_alarm.h"

#include "common/file_meta.h"
#include "common/json_text.h"
#include "platform/files.h"
#include "vesk/pulse_file.h"

namespace tandrel {
namespace {

// The file's elements as parsed; an empty array when there is no readable,
// well-formed file.
JsonValue existing_elements(const std::filesystem::path& pulse_file) {
  if (metadata_readable(pulse_file)) {
    if (const auto content = platform::read_file(pulse_file)) {
      if (std::optional<JsonValue> elements = parse_json(*content, {.array_only = true})) return std::move(*elements);
    }
  }
  return JsonValue::array();
}

}  // namespace

void create_alarm(const std::string& vesk_id, std::int64_t epoch, const std::string& message) {
  const std::filesystem::path pulse_file = pulse_file_path(vesk_id);
  const auto lock = lock_pulse_file(pulse_file);

  JsonValue elements = existing_elements(pulse_file);
  JsonValue alarm = JsonValue::object();
  alarm["epoch"] = epoch;
  alarm["message"] = message;
  alarm["purpose"] = message;
  elements.push_back(std::move(alarm));

  const std::expected<std::string, std::string> text = pretty_json(elements);
  if (!text) return;
  replace_pulse_text(pulse_file, *text);
}

}  // namespace tandrel
