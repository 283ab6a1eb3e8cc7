// Watches the two session files that may be dropped for a listener into the
// .claude folder of its start directory: "<id>-commune.md" and
// "<id>-signoff.md". Each time one newly appears it is announced with a
// file_drop record sent to the companion "<id>-psyche". A signoff file written
// after the listener started asks it to stop; an older one is reported stale.
// The comparison allows for file timestamps that lag the system clock by a
// tick.
//
// Thread safety: used only on the poll loop's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/base/file_meta.h"

namespace tandrel {

class FileDropWatch {
 public:
  enum class Outcome { go_on, signoff };

  // How a record goes to the companion: (recipient, sender, record).
  using Send = std::function<void(std::string, std::string, std::string)>;

  FileDropWatch(std::string vesk_id, std::filesystem::path start_dir, std::chrono::system_clock::time_point start_time,
                Send send);

  // One look at the files; announces new drops. Returns signoff when a fresh
  // signoff file asks the listener to stop (the caller performs the end).
  Outcome check();

  // The session files it looks at.
  const std::vector<std::filesystem::path>& watched() const { return watched_; }

 private:
  struct Drop {
    std::string kind;
    std::filesystem::path path;  // for reading the file's metadata
    std::string path_text;       // for the record only: a backslash shows as "/"
  };

  std::string vesk_id_;
  std::filesystem::path claude_dir_;
  // The session files of each watched kind, named once: the check runs on
  // every iteration.
  std::vector<std::filesystem::path> watched_;
  FileTime start_time_;
  std::set<std::string> seen_drops_;
  Send send_;
};

}  // namespace tandrel
