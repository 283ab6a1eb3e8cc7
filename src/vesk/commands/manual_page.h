// The manual page vesk(1), in roff, made from the command table and each
// command's parser (command_shape.h): the build writes it from the built
// vesk, so it names every command and option that vesk takes.
#pragma once

#include <string>

namespace tandrel {

std::string manual_page();

}  // namespace tandrel
