// What an idle poll-loop iteration costs, piece by piece. The claim under
// measurement: an iteration where nothing changed touches only metadata, so
// refreshing an unchanged pulse cache is much cheaper than reloading it, and
// the per-iteration install lookup stays small beside the socket wait.
// Compare the rows of one run with each other; absolute times vary by machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/layout/home.h"
#include "common/records/cached_install_lookup.h"
#include "common/records/plugin_lookup.h"
#include "platform/env.h"
#include "vesk/alarms/alarm_firing.h"
#include "vesk/alarms/new_alarm.h"
#include "vesk/alarms/pulse_cache.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {
namespace {

// A private home with a pulse file of `alarms` entries, removed at exit.
struct BenchHome {
  explicit BenchHome(int alarms) {
    root = std::filesystem::temp_directory_path() / ("vesk-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    platform::set_env("TANDREL_HOME", (root / "home").string());
    platform::set_env("HOME", root.string());
    platform::set_env("USERPROFILE", root.string());
    for (int i = 0; i < alarms; ++i) create_alarm("bench", 4'000'000'000 + i, "alarm " + std::to_string(i));
    const Home home{home_dir()};
    pulse = home.pulse_file("bench");
    spool_dir = home.perch("bench").dir;
  }
  ~BenchHome() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
  std::filesystem::path pulse;
  std::filesystem::path spool_dir;
};

void BM_RefreshUnchangedPulseCache(benchmark::State& state) {
  BenchHome home(static_cast<int>(state.range(0)));
  PulseCache cache = startup_scan("bench", home.pulse, home.spool_dir);
  for (auto _ : state) benchmark::DoNotOptimize(refresh_pulse_cache(cache, home.pulse));
}
BENCHMARK(BM_RefreshUnchangedPulseCache)->Arg(10)->Arg(1000);

void BM_ReloadPulseFile(benchmark::State& state) {
  BenchHome home(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(load_pulse_file(home.pulse));
}
BENCHMARK(BM_ReloadPulseFile)->Arg(10)->Arg(1000);

void BM_InstalledLookupWithoutManifest(benchmark::State& state) {
  BenchHome home(0);
  for (auto _ : state) benchmark::DoNotOptimize(installed_vesk_exe_if_other());
}
BENCHMARK(BM_InstalledLookupWithoutManifest);

// A manifest naming an install whose executable is the running one (through
// a link), as for a listener started from its install: the lookup finds no
// other executable, as on every idle iteration.
void write_manifest(const BenchHome& home) {
  std::filesystem::create_directories(home.root / ".claude" / "plugins");
  std::filesystem::create_directories(home.root / "install");
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), home.root / "install" / "vesk");
  std::ofstream(home.root / ".claude" / "plugins" / "installed_plugins.json")
      << R"({"plugins":{"tandrel@fenlow":[{"installPath":")" << (home.root / "install").string() << R"("}]}})";
}

void BM_InstalledLookupWithManifest(benchmark::State& state) {
  BenchHome home(0);
  write_manifest(home);
  for (auto _ : state) benchmark::DoNotOptimize(installed_vesk_exe_if_other());
}
BENCHMARK(BM_InstalledLookupWithManifest);

// The poll loop's lookup: the manifest is read again only when its metadata
// changed.
void BM_CachedInstalledLookupWithManifest(benchmark::State& state) {
  BenchHome home(0);
  write_manifest(home);
  std::filesystem::last_write_time(home.root / ".claude" / "plugins" / "installed_plugins.json",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  CachedInstallLookup lookup;
  for (auto _ : state) benchmark::DoNotOptimize(lookup.installed_vesk_exe_if_other());
}
BENCHMARK(BM_CachedInstalledLookupWithManifest);

}  // namespace
}  // namespace tandrel

BENCHMARK_MAIN();
