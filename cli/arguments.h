// The tool's options from the core's table (settings.h): getopt_long's
// tables and the option lines of --help, for the options the tool takes.
#ifndef RAVIK_CLI_ARGUMENTS_H
#define RAVIK_CLI_ARGUMENTS_H

#include <getopt.h>

#include <cstddef>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace ravik::cli {

// What getopt_long takes. Each long option returns 256 plus its place in
// the table; the short ones start with ':', so that a missing value comes
// back as ':'.
struct GetoptTables {
    std::vector<option> longs;  // ended by an entry of zeros
    std::string shorts;
};

GetoptTables getopt_tables(const OptionRow* table, size_t count);

// The option that getopt_long's return value names; nullptr for '?', ':'
// and anything else.
const OptionRow* option_of(int c, const OptionRow* table, size_t count);

// The help's lines for the options, in the table's order, each
// "  -q, --quality N            " and its help wrapped at 79 columns.
std::string option_lines(const OptionRow* table, size_t count);

}  // namespace ravik::cli

#endif
