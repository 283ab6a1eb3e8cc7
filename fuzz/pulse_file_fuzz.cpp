// The pulse file: loading any file content never faults and never changes
// the file, and the alarms of an accepted file survive a write and a re-read
// unchanged, with the same text.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_check.h"
#include "vesk/alarms/pulse_file.h"

namespace {

// One scratch pulse file per fuzzing process, removed at its end. The path
// is never destroyed, so the exit handler can still use it.
const std::filesystem::path& scratch_pulse_file() {
  static const std::filesystem::path* const file = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vesk-fuzz-pulse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto* made = new std::filesystem::path(dir / "fuzz.json");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_pulse_file().parent_path(), ignored);
    });
    return made;
  }();
  return *file;
}

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  const std::filesystem::path& file = scratch_pulse_file();
  put(file, fuzz::as_text(data, size));
  const PulseLoad loaded = load_pulse_file(file);
  FUZZ_CHECK(get(file) == fuzz::as_text(data, size));  // loading never changes the file

  // Every message came through the strict reader, so it has a text form.
  // It is written plainly: the writers' lock, rename and flush add nothing
  // to the text and would slow each run a hundredfold.
  const std::optional<std::string> text = pulse_text(loaded.alarms);
  FUZZ_CHECK(text.has_value());
  put(file, *text);
  const PulseLoad reloaded = load_pulse_file(file);
  FUZZ_CHECK(reloaded.alarms == loaded.alarms);
  FUZZ_CHECK(pulse_text(reloaded.alarms) == text);
  return 0;
}
