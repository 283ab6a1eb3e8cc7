/*
 * Writes a stop request as JSON and, on the listener's side, decides whether the one on disk
 * applies to it. request_stop pairs the pid with its start time, and StopRequestWatch parses that
 * back and compares it with its own process and the one it stands in for. The watch remembers the
 * stamp of a request left for another running process, so repeated looks do not read it again.
 */
#include "common/records/stop_request.h"

#include <chrono>
#include <cstdlib>

#include "common/base/file_meta.h"
#include "common/base/json_text.h"
#include "common/layout/atomic_write.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tandrel {
namespace {

// The bound is inclusive: starts of 5000 and 6000 ms match, 5000 and 6001 do not.
constexpr std::int64_t kStartSlackMs = 1000;

}  // namespace

StopTarget stop_target_of(std::uint32_t pid) {
  StopTarget target{pid};
  if (const auto started = platform::process_start_time(pid)) {
    target.started_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(started->time_since_epoch()).count();
  }
  return target;
}

bool names_process(const StopTarget& target, const StopTarget& running) {
  if (target.pid != running.pid) return false;
  // With either start unknown, the pid alone decides.
  if (!target.started_ms || !running.started_ms) return true;
  return std::llabs(*target.started_ms - *running.started_ms) <= kStartSlackMs;
}

std::string stop_request_text(const StopTarget& target) {
  JsonValue document = {{"pid", target.pid}};
  if (target.started_ms) document["started_ms"] = *target.started_ms;
  return compact_json(document).value_or("{}");
}

std::optional<StopTarget> parse_stop_request(std::string_view text) {
  const std::optional<JsonValue> document = parse_json(text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto pid = document->find("pid");
  // A negative, fractional or over-32-bit pid makes the request name nobody, whereas a started_ms
  // of the wrong type is merely dropped.
  if (pid == document->end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > UINT32_MAX) {
    return std::nullopt;
  }
  StopTarget target{static_cast<std::uint32_t>(pid->get<std::uint64_t>())};
  if (const auto started = document->find("started_ms"); started != document->end() && started->is_number_integer()) {
    target.started_ms = started->get<std::int64_t>();
  }
  return target;
}

platform::Result<void> request_stop(const Perch& perch, std::uint32_t listener_pid) {
  return write_atomic(perch.stop_request, stop_request_text(stop_target_of(listener_pid)));
}

StopRequestWatch::StopRequestWatch(std::filesystem::path request, StopTarget own,
                                   std::optional<StopTarget> stands_in_for)
    : request_(std::move(request)), own_(std::move(own)), stands_in_for_(std::move(stands_in_for)) {}

bool StopRequestWatch::meant_for_us(const std::optional<StopTarget>& target) const {
  if (!target) return true;
  return names_process(*target, own_) || (stands_in_for_ && names_process(*target, *stands_in_for_));
}

bool StopRequestWatch::requested() {
  const std::optional<platform::FileStamp> stamp = platform::file_stamp(request_);
  if (!stamp) {
    left_alone_.reset();
    return false;
  }
  if (left_alone_ && *left_alone_ == *stamp) return false;
  const auto text = platform::read_file(request_);
  // A request that cannot be read is taken as one for whoever runs, as an
  // empty one is.
  const std::optional<StopTarget> target = text ? parse_stop_request(*text) : std::nullopt;
  // The file stays in place, so later calls return true as well. Past this line target holds a
  // value, since an empty one counts as ours.
  if (meant_for_us(target)) return true;
  // A live pid is not enough: its number may have been reused, which the differing start reveals.
  if (!platform::process_alive(target->pid) || !names_process(*target, stop_target_of(target->pid))) {
    remove_file_quietly(request_);
    left_alone_.reset();
    return false;
  }
  // This stamp was taken before the read, so a request replaced in between shows a different one
  // and is read next time.
  left_alone_ = stamp;
  return false;
}

}  // namespace tandrel
