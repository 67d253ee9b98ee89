// What the command-line tool prints: messages on stderr with the control
// characters of file names escaped, and the final check of stdout.
#ifndef RAVIK_CLI_MESSAGES_H
#define RAVIK_CLI_MESSAGES_H

#include <string>

namespace ravik::cli {

// The text with its control characters escaped as ls -b shows them: "\n",
// "\t", "\\" for a backslash, and "\ooo" (three octal digits) for the other
// bytes below 0x20 and for 0x7f. Other bytes (UTF-8 included) stay as they
// are, so a name cannot start a new line or move the cursor.
std::string escape_control(const std::string& text);

// Writes "ravik: TEXT" and a newline on stderr, TEXT escaped.
void report(const std::string& text);

// Reports "write error on standard output: REASON" (REASON from the errno
// value, left out when it is 0), once per program run.
void report_stdout_error(int error_number);

// Flushes and closes stdout. When that fails, or an earlier write to it
// failed, reports the write error and returns false, as the core utilities
// do before they exit.
bool close_stdout();

}  // namespace ravik::cli

#endif
