// The --files0-from list of inputs. Planning the entries of a run (their
// names, order, clash rule and the shard cut) is the core's (plan.h).
#ifndef RAVIK_CLI_INPUTS_H
#define RAVIK_CLI_INPUTS_H

#include <string>
#include <vector>

namespace ravik::cli {

// Why a list of names is refused.
enum class ListFault {
    kNone,
    kUnreadable,  // it cannot be opened or read
    kEmptyName,   // a name of no bytes: two NULs in a row, or one first
};

// Reads the names of a --files0-from list: each ended by a NUL (the last
// one's may be missing), as find -print0 writes them and du and wc read
// them; `list` is the list's path, "-" for standard input. On a fault,
// error says it as those tools do: "cannot read --files0-from LIST:
// REASON", "LIST:N: invalid zero-length file name" (N counts the names
// from 1).
ListFault read_names0(const char* list, std::vector<std::string>& names, std::string& error);

}  // namespace ravik::cli

#endif
