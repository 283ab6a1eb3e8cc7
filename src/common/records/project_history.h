// The project history of a listener's record: which projects it worked in,
// on which git branch, first and last seen. The update works on the record as
// generic JSON, so keys the record does not define survive it, and converts
// entries of the older form in which an entry was a bare project name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel {

// Records the projects (in the given order) with the branch (possibly empty)
// in the listener record at record. Existing entries get the branch and a new
// last_seen; missing ones are appended; bare names become entries (duplicates
// dropped); other values stay where they are. The file is rewritten, compact,
// only when the history changed. Never fails: a missing or invalid file, a
// top level that is not an object or a failed write leaves the file as it was.
void update_project_history(const std::filesystem::path& record, const std::vector<std::string>& project_names,
                            const std::string& branch);

}  // namespace tandrel
