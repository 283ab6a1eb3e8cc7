#include "vesk/listener/file_drop_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/layout/layout.h"
#include "vesk/output/console_lines.h"
#include "vesk/output/event_record.h"

namespace tandrel {
namespace {

constexpr const char* kWatchedKinds[] = {"commune", "signoff"};

// File systems stamp files from a coarse clock that can lag the precise
// system clock by a tick (a few milliseconds, about 16 on some systems). A
// signoff stamped within this much before the start still counts as written
// after it; a stale one is older by far more.
constexpr std::chrono::milliseconds kTimestampSlack{20};

// The path as the file system resolves it, or the path itself.
std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved;
}

}  // namespace

FileDropWatch::FileDropWatch(std::string vesk_id, std::filesystem::path start_dir,
                             std::chrono::system_clock::time_point start_time, Send send)
    : vesk_id_(std::move(vesk_id)),
      claude_dir_(std::move(start_dir) / ".claude"),
      start_time_(std::chrono::file_clock::from_sys(start_time) - kTimestampSlack),
      send_(std::move(send)) {
  for (const char* kind : kWatchedKinds) watched_.push_back(claude_dir_ / fmt::format("{}-{}.md", vesk_id_, kind));
}

FileDropWatch::Outcome FileDropWatch::check() {
  std::vector<Drop> found;
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    const std::filesystem::path& watched = watched_[i];
    const char* kind = kWatchedKinds[i];
    if (!metadata_readable(watched)) continue;
    std::filesystem::path resolved = canonical_or_same(watched);
    std::string text = display_path(resolved);
    found.push_back(Drop{kind, std::move(resolved), std::move(text)});
  }

  // A file that has gone is forgotten, so that it is announced again when it
  // comes back.
  std::erase_if(seen_drops_, [&](const std::string& seen) {
    return std::none_of(found.begin(), found.end(), [&](const Drop& drop) { return drop.path_text == seen; });
  });

  std::vector<Drop> fresh;
  for (Drop& drop : found) {
    if (seen_drops_.insert(drop.path_text).second) fresh.push_back(std::move(drop));
  }

  for (const Drop& drop : fresh) {
    send_(fmt::format("{}-psyche", vesk_id_), vesk_id_, file_drop_record(drop.kind, drop.path_text, vesk_id_));
    if (drop.kind != "signoff") continue;
    const std::optional<FileTime> modified = modification_time(drop.path);
    if (modified && *modified >= start_time_) return Outcome::signoff;
    print_init_stale_signoff(vesk_id_);
  }
  return Outcome::go_on;
}

}  // namespace tandrel
