// The --shard operand. Planning the entries of a run (their names, order,
// clash rule and the shard cut) is the core's (plan.h).
#ifndef RAVIK_CLI_INPUTS_H
#define RAVIK_CLI_INPUTS_H

namespace ravik::cli {

// Shard K of N (1 <= K <= N); 1 of 1 is the whole run.
struct Shard {
    int index = 1;
    int count = 1;
};

// Parses "K/N" with 1 <= K <= N (whole decimal numbers); false otherwise.
bool parse_shard(const char* text, Shard& out);

}  // namespace ravik::cli

#endif
