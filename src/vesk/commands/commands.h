// One function per vesk command. Each takes the arguments that follow the
// command's name and returns the status the process ends with (exit_status.h);
// none ends the process itself. Each one's first step is its parser's
// (parse_command, or record_shape_if_asked): completions and the manual page
// run a command with its parse step set to record and return
// (command_shape.h). The table of them is command_table.h.
#pragma once

#include <string>
#include <vector>

namespace tandrel {

using Arguments = std::vector<std::string>;

int poll_command(const Arguments& arguments);
int session_command(const Arguments& arguments);
int hook_command(const Arguments& arguments);
int alarm_command(const Arguments& arguments);
int alarms_command(const Arguments& arguments);
int cancel_command(const Arguments& arguments);
int send_command(const Arguments& arguments);
int ask_command(const Arguments& arguments);
int reply_command(const Arguments& arguments);
int log_command(const Arguments& arguments);
int spool_command(const Arguments& arguments);
int status_command(const Arguments& arguments);
int stop_command(const Arguments& arguments);
int forget_command(const Arguments& arguments);
int bridge_command(const Arguments& arguments);
int completion_command(const Arguments& arguments);
int version_command(const Arguments& arguments);
int mcp_command(const Arguments& arguments);
// Hidden: what the completion scripts run, and what the build runs to write
// the manual page.
int complete_command(const Arguments& arguments);
int manual_command(const Arguments& arguments);

}  // namespace tandrel
