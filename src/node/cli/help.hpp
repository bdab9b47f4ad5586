#pragma once
// The help text: what any word that is not a command prints.

#include <string>

namespace veko {

std::string help_text();

// Prints the help text, then waits for one line of standard input (the console window stays open
// until ENTER); the end of input or a read error ends the wait at once.
void show_help();

}  // namespace veko
