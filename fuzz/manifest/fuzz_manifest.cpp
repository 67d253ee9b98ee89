// A manifest's records on arbitrary bytes: each line of the input read as
// a partition's entry and as a log's result.
// A record that reads, written again, must read back to the same record
// (what is written is a fixed point: written once more it is the same
// line), so a run that edits or resumes a manifest sees what was planned.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plan/plan.h"

namespace {

void check_entry(const std::string& line) {
    ravik::PlanEntry e;
    std::string why;
    if (!ravik::parse_entry_record(line, e, why)) {
        if (why.empty()) std::abort();
        return;
    }
    const std::string once = ravik::entry_record(e);
    ravik::PlanEntry again;
    if (!ravik::parse_entry_record(once, again, why)) std::abort();
    if (ravik::entry_record(again) != once) std::abort();
}

void check_result(const std::string& line) {
    ravik::LoggedResult r;
    if (!ravik::parse_log_record(line, r)) return;
    const std::string once = ravik::log_record(r.id, r.result);
    ravik::LoggedResult again;
    if (!ravik::parse_log_record(once, again)) std::abort();
    if (again.id != r.id || ravik::log_record(again.id, again.result) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        check_entry(line);
        check_result(line);
        start = end + 1;
    }
    return 0;
}
