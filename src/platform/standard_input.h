// Reading standard input with a time limit, for commands that another
// program runs and that must end in time whatever it gives them (a terminal,
// or a pipe its writer never closes).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tandrel::platform {

// Standard input up to its end, at most max_bytes of it, read for at most
// bound: what had come when the first of these was reached. An error or a
// missing standard input ends the read with what came before it. Never fails.
std::string read_standard_input(std::chrono::milliseconds bound, std::size_t max_bytes);

}  // namespace tandrel::platform
