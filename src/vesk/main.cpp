// The vesk executable: the one place where a command's status, or a
// listener's end, becomes the process's exit.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/base/output.h"
#include "platform/interrupt.h"
#include "platform/process_start.h"
#include "platform/terminal.h"
#include "vesk/commands/command_table.h"
#include "vesk/listener/exit_status.h"

int main(int argc, char** argv) {
  tandrel::platform::exit_nonzero_on_crash();
  tandrel::platform::give_back_large_blocks();
  tandrel::platform::use_binary_standard_streams();
  const tandrel::platform::TerminalStreams terminal = tandrel::platform::prepare_terminal_streams();
  tandrel::set_escapes_left_out(tandrel::Stream::out, terminal.out_without_escapes);
  tandrel::set_escapes_left_out(tandrel::Stream::err, terminal.err_without_escapes);
  tandrel::platform::ignore_broken_pipe();
  try {
    // The arguments as UTF-8, the program's name left out.
    std::vector<std::string> arguments = tandrel::platform::utf8_arguments(argc, argv);
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return tandrel::run_vesk(arguments);
  } catch (const std::exception& fault) {
    std::fprintf(stderr, "vesk: %s\n", fault.what());
    return tandrel::kExitFailure;
  }
}
