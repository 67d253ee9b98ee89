// The threads a conversion's codecs may use: the CPUs shared out among the
// conversions running at once.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "formats/formats.h"

namespace ravik {

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min<long>(online, INT_MAX)) : 1;
}

int codec_threads(int conversions) { return std::max(1, usable_cpus() / std::max(1, conversions)); }

int threads_of(const Options& options) { return options.threads > 0 ? options.threads : codec_threads(1); }

}  // namespace ravik
