/*
 * Registers a helper under kQuickVeskHelper that prepares the terminal streams as vesk needs them
 * and hands its arguments to run_vesk, turning a std::exception that gets out into one line on
 * stderr and kExitFailure.
 */
#include "support/quick_vesk.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/base/output.h"
#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "support/helper_process.h"
#include "vesk/commands/command_table.h"
#include "vesk/listener/exit_status.h"

namespace tandrel::testing {
namespace {

// As vesk's main, after the test binary's own main has set up the streams.
int quick_vesk_main(const std::vector<std::string>& arguments) {
  // Declared first, so the short bounds are in place before run_vesk starts and last until this
  // function returns.
  const ScopedWaitBounds quick(kQuickWaits);
  const platform::TerminalStreams terminal = platform::prepare_terminal_streams();
  set_escapes_left_out(Stream::out, terminal.out_without_escapes);
  set_escapes_left_out(Stream::err, terminal.err_without_escapes);
  platform::ignore_broken_pipe();
  try {
    return run_vesk(arguments);
  } catch (const std::exception& fault) {
    std::fprintf(stderr, "vesk: %s\n", fault.what());
    return kExitFailure;
  }
}
const HelperRegistration quick_vesk_helper(kQuickVeskHelper, &quick_vesk_main);

}  // namespace
}  // namespace tandrel::testing
