#pragma once

#include <string>
#include <vector>

namespace zephandor_app {

// Of the command line, what the toolkit may see: the program name and the
// arguments that are URLs (links handed to the application). Anything else,
// such as a file name, is not a link and is left out, with a line on
// standard error.
std::vector<std::string> linkArguments(const std::vector<std::string>& arguments);

}  // namespace zephandor_app
