// What every executable of the project does first in main, for the OS it
// runs on.
#pragma once

#include <string>
#include <vector>

namespace tandrel::platform {

// Standard output and error carry bytes unchanged: on Windows the C runtime
// would otherwise turn each line feed into CR LF. Nothing to do on POSIX.
void use_binary_standard_streams();

// The command line's arguments as UTF-8, argv[0] first. On Windows they are
// read as UTF-16 from the system (main's argv is in the ANSI code page, which
// cannot hold every name); on POSIX they are argv's bytes.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// A crash ends the process with a non-zero status. On POSIX a fatal signal
// does that already; on Windows an unhandled exception is turned into exit
// status 0xE0000001 at once, so that no debugger (Wine's included) can end
// the process with status 0 instead.
void exit_nonzero_on_crash();

// Large blocks of memory (messages up to 16 MiB and their records) go back
// to the system when freed. glibc keeps a freed block of that size for
// later, and raises its bound for such blocks as it sees them freed, so that
// a listener that shows a large message, queues another and shows it held
// each one's memory at once. Nothing to do on Windows.
void give_back_large_blocks();

}  // namespace tandrel::platform
