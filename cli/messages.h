// What the command-line tool prints: messages on stderr with the control
// characters of file names escaped, and the final check of stdout.
#ifndef RAVIK_CLI_MESSAGES_H
#define RAVIK_CLI_MESSAGES_H

#include <string>

#include "text.h"

namespace ravik::cli {

// Names are escaped by the core's rule (text.h), shared with Python.
using ravik::escape_control;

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
