#include "vesk/alarms/new_alarm.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/base/file_meta.h"
#include "common/base/json_text.h"
#include "common/base/time_text.h"
#include "common/base/utf8.h"
#include "common/base/wait_bounds.h"
#include "common/layout/home.h"
#include "platform/files.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {
namespace {

// A file is taken to be written no more once its stamp has stayed the same
// for the bounds' pulse_settled: a program that rewrites it in place may
// pause between writes, and setting the file aside then would send the rest
// of its text (alarms included) into the aside file, where nothing reads it.
// It is looked at this often meanwhile.
constexpr std::chrono::milliseconds kSettleLook{50};

std::optional<JsonValue> read_elements(const std::filesystem::path& pulse_file) {
  const auto content = platform::read_file(pulse_file);
  return content ? parse_json(*content, {.array_only = true}) : std::nullopt;
}

// Reads the file again until it parses, or until its stamp has not changed
// for the bounds' pulse_settled (settled: it is broken for good, as far as
// anyone can tell), giving up while it still changes after pulse_writer_lock.
struct SettledRead {
  std::optional<JsonValue> elements;
  bool settled = false;
};
SettledRead read_elements_once_settled(const std::filesystem::path& pulse_file) {
  const WaitBounds& bounds = wait_bounds();
  const auto give_up = std::chrono::steady_clock::now() + bounds.pulse_writer_lock;
  auto stamp = platform::file_stamp(pulse_file);
  auto unchanged_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kSettleLook);
    if (auto parsed = read_elements(pulse_file)) return {std::move(parsed), true};
    if (auto now = platform::file_stamp(pulse_file); now != stamp) {
      stamp = now;
      unchanged_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - unchanged_since >= bounds.pulse_settled) {
      return {std::nullopt, true};
    }
  }
  return {};
}

}  // namespace

std::expected<StoredAlarm, std::string> add_alarm(const Home& home, const std::string& vesk_id, std::int64_t epoch,
                                                  const std::string& message, UnreadablePulseFile unreadable) {
  ensure_pulses_dir(home);
  const std::filesystem::path pulse_file = home.pulse_file(vesk_id);
  StoredAlarm stored{pulse_file, std::nullopt};
  if (!is_valid_utf8(message)) {
    return std::unexpected(fmt::format("the message is not valid UTF-8; {} was not changed", path_text(pulse_file)));
  }

  const auto bound = wait_bounds().pulse_writer_lock;
  const auto lock = lock_pulse_file(pulse_file, bound);
  if (!lock) {
    return std::unexpected(pulse_lock_failure(pulse_file, lock.error(), bound));
  }

  JsonValue elements = JsonValue::array();
  if (metadata_readable(pulse_file)) {
    std::optional<JsonValue> parsed = read_elements(pulse_file);
    bool settled = true;
    if (!parsed && unreadable == UnreadablePulseFile::set_aside) {
      SettledRead read = read_elements_once_settled(pulse_file);
      parsed = std::move(read.elements);
      settled = read.settled;
    }
    if (parsed) {
      elements = std::move(*parsed);
    } else if (unreadable == UnreadablePulseFile::refuse) {
      return std::unexpected(fmt::format("{} {}; it was left as it is", path_text(pulse_file),
                                         pulse_file_problem(pulse_file).value_or("cannot be read")));
    } else if (!settled) {
      return std::unexpected(fmt::format("{} {} and is still being written; it was left as it is",
                                         path_text(pulse_file),
                                         pulse_file_problem(pulse_file).value_or("cannot be read")));
    } else {
      auto aside = set_pulse_file_aside(pulse_file);
      if (!aside) return std::unexpected(aside.error());
      stored.set_aside = std::move(*aside);
    }
  }

  JsonValue alarm = JsonValue::object();
  alarm["epoch"] = epoch;
  alarm["message"] = message;
  alarm["purpose"] = message;
  elements.push_back(std::move(alarm));

  const std::expected<std::string, std::string> text = pretty_json(elements);
  if (!text) return std::unexpected(fmt::format("cannot render {} as JSON: {}", path_text(pulse_file), text.error()));
  if (auto replaced = replace_pulse_text(pulse_file, *text); !replaced) {
    if (stored.set_aside) {
      return std::unexpected(fmt::format("{}; the old content is in {}", replaced.error(), path_text(*stored.set_aside)));
    }
    return std::unexpected(fmt::format("{}; {} was not changed", replaced.error(), path_text(pulse_file)));
  }
  return stored;
}

std::expected<StoredAlarm, std::string> create_alarm(const std::string& vesk_id, std::int64_t epoch,
                                                     const std::string& message) {
  return add_alarm(Home{home_dir()}, vesk_id, epoch, message, UnreadablePulseFile::set_aside);
}

std::string stored_alarm_text(const std::string& vesk_id, std::int64_t epoch, std::int64_t now,
                              const StoredAlarm& stored) {
  return fmt::format("alarm for {} due at {}{} stored in {}", vesk_id, local_rfc3339(epoch),
                     epoch < now ? " (past: due now)" : "", path_text(stored.pulse_file));
}

}  // namespace tandrel
