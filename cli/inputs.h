// The candidate list of a run over several FILE operands, and the order,
// clash rule and shard cut that every run applies to its list.
#ifndef RAVIK_CLI_INPUTS_H
#define RAVIK_CLI_INPUTS_H

#include <string>
#include <vector>

#include "batch.h"

namespace ravik::cli {

// The candidate for one FILE operand converted into output_dir: named by the
// operand's last component (trailing slashes aside), read from the operand
// as given, written as output_dir/output_name(name). A name whose extension
// names no format is still converted, since the user named it: with the
// automatic selector its output extension is that of the format its first
// bytes show ("scan" holding a JPEG becomes "scan.jpg", "photo.jpe"
// "photo.jpg"); when they show none the name stays as it is and the
// conversion fails on the input.
Candidate operand_candidate(const char* operand, const char* output_dir, int selector);

// Shard K of N (1 <= K <= N); 1 of 1 is the whole run.
struct Shard {
    int index = 1;
    int count = 1;
};

// Parses "K/N" with 1 <= K <= N (whole decimal numbers); false otherwise.
bool parse_shard(const char* text, Shard& out);

// What every run does to its whole list before converting anything: sorts
// it by name (byte order, equal names keep their order), applies the clash
// rule (mark_clashes) and then keeps the shard's entries only: entry i, from
// 0 in name order, belongs to shard (i mod N) + 1. So N shards of one list
// agree on who wins a clash and together convert each entry once.
std::vector<Candidate> plan_run(std::vector<Candidate> candidates, const Shard& shard);

}  // namespace ravik::cli

#endif
