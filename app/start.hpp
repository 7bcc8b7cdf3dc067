#pragma once
// Start-up of the program: builds the configuration on a thread with an
// 8 MiB stack, places the application's state, configures the log output and
// the storage directories, then hands over to a transport.
#include <string>
#include <vector>

namespace quillvane_lib::start {

// The program entry's only call; the exit status.
int run(const std::vector<std::string>& arguments);

} // namespace quillvane_lib::start
