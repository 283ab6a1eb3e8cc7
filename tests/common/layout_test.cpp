/*
 * Checks the paths that the layout helpers build, by comparing them with literal names. One test
 * covers the free functions, which are handed a directory, and the Home and Perch objects, which
 * work out the same kinds of path from the home and an id. The other covers how suffixes are added
 * to a name, and two fixed fallback names. The expected values are spelled out so that a changed
 * name fails here and does not quietly follow the code.
 */
#include "common/layout/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tandrel {
namespace {

// Pins every name of the on-disk layout: other processes, older listeners and
// the assistant's tools find these files by exactly these names.
TEST(LayoutTest, EveryNameOfTheHomeAndThePerch) {
  const std::filesystem::path home = "/h";
  const std::filesystem::path veskery = "/h/veskery";
  const std::filesystem::path perch = "/h/veskery/alpha";
  const Home paths{home};
  // The id alone decides the place: "alpha-w3" has the parent "alpha", so its perch lies in
  // alpha's nested directory, without the parent being passed in.
  const Perch nested = paths.perch("alpha-w3");
  const std::filesystem::path nested_dir = "/h/veskery/alpha/nested/alpha-w3";
  // Both sides are paths, not strings, so they are compared element by element and the kind of
  // separator makes no difference on Windows.
  struct Case {
    const char* what;
    std::filesystem::path actual;
    std::filesystem::path expected;
  };
  // One id can lead to two directories. For "alpha-w3", listener_dir gives the top-level
  // /h/veskery/alpha-w3, while the perch's own directory is /h/veskery/alpha/nested/alpha-w3. The
  // stop request belongs to the first and the other perch files listed here to the second, so
  // building them all from nested.dir would be wrong.
  const Case cases[] = {
      {"pulses directory", pulses_dir_in(home), "/h/pulses"},
      {"veskery directory", veskery_dir_in(home), "/h/veskery"},
      {"registry", registry_file_in(veskery), "/h/veskery/.registry"},
      {"top-level perch", top_perch_in(veskery, "alpha"), "/h/veskery/alpha"},
      {"nested perch", nested_perch_in(veskery, "alpha", "alpha-w3"), "/h/veskery/alpha/nested/alpha-w3"},
      {"pulse file", pulse_file_in("/h/pulses", "alpha"), "/h/pulses/alpha.json"},
      {"listener record", info_file_of(perch), "/h/veskery/alpha/info.json"},
      {"ready", ready_file_of(perch), "/h/veskery/alpha/ready"},
      {"status", status_file_of(perch), "/h/veskery/alpha/status"},
      {"poison", poison_file_of(perch), "/h/veskery/alpha/poison"},
      {"inbox", inbox_dir_of(perch), "/h/veskery/alpha/inbox"},
      {"nested", nested_dir_of(perch), "/h/veskery/alpha/nested"},
      {"idle marker", idle_ready_marker_of(perch), "/h/veskery/alpha/.idle-ready"},
      {"stop request", stop_request_of(perch), "/h/veskery/alpha/.stop"},
      {"spool", spool_file_of(perch), "/h/veskery/alpha/spool.db"},
      {"spool flag", has_messages_flag_of(perch), "/h/veskery/alpha/.has-messages"},
      {"temporary of a record", temp_file_for("/h/veskery/alpha/info.json"), "/h/veskery/alpha/info.json.tmp"},
      {"temporary of a pulse file", temp_file_for("/h/pulses/alpha.json"), "/h/pulses/alpha.json.tmp"},
      {"lock of a pulse file", lock_file_for("/h/pulses/alpha.json"), "/h/pulses/alpha.json.lock"},
      {"Home: veskery", paths.veskery(), "/h/veskery"},
      {"Home: pulses", paths.pulses(), "/h/pulses"},
      {"Home: registry", paths.registry(), "/h/veskery/.registry"},
      {"Home: session claims", paths.session_claims(), "/h/sessions.json"},
      {"Home: pulse file", paths.pulse_file("alpha-w3"), "/h/pulses/alpha-w3.json"},
      {"Home: listener directory", paths.listener_dir("alpha-w3"), "/h/veskery/alpha-w3"},
      {"Perch: directory", nested.dir, nested_dir},
      {"Perch: ready", nested.ready, nested_dir / "ready"},
      {"Perch: record", nested.record, nested_dir / "info.json"},
      {"Perch: status", nested.status, nested_dir / "status"},
      {"Perch: inbox", nested.inbox, nested_dir / "inbox"},
      {"Perch: idle marker", nested.idle_marker, nested_dir / ".idle-ready"},
      {"Perch: stop request, in the id's top-level directory", nested.stop_request, "/h/veskery/alpha-w3/.stop"},
      {"Perch: spool", nested.spool, nested_dir / "spool.db"},
      {"Perch: spool flag", nested.has_messages, nested_dir / ".has-messages"},
      {"Perch: turns", nested.turn_state, nested_dir / ".turn"},
      {"Perch: what the session was told", nested.told, nested_dir / ".told"},
      {"Perch: version", nested.version, nested_dir / "version"},
  };
  // EXPECT lets the loop go on, so one run reports all the wrong names, each with its label.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(LayoutTest, DerivedNamesKeepTheIdAndTheTargetNameByteForByte) {
  // Ids are not sanitised: a dotted id keeps its dots, and the suffix is added
  // after the full name rather than replacing an extension.
  EXPECT_EQ(pulse_file_in("p", "a.b"), std::filesystem::path("p/a.b.json"));
  // Replacing the extension would give d/x.tmp, a name that d/x.db would then share; appending
  // keeps the two apart.
  EXPECT_EQ(temp_file_for("d/x.json"), std::filesystem::path("d/x.json.tmp"));
  // A bare name gets the suffix too, with no directory or extension needed.
  EXPECT_EQ(lock_file_for("x"), std::filesystem::path("x.lock"));
  EXPECT_EQ(std::string(kAtomicFallbackTempName), "epoch.tmp");
  EXPECT_EQ(std::string(kPulseFallbackTempName), "new_alarm.json.tmp");
}

}  // namespace
}  // namespace tandrel
