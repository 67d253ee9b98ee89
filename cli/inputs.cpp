// The --files0-from list.
#include "inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/io.h"

namespace ravik::cli {

// Splits a NUL-separated byte stream into names, read in chunks, with `name` carrying over
// whatever a chunk boundary cuts. Names found before a fault stay in the caller's vector.
ListFault read_names0(const char* list, std::vector<std::string>& names, std::string& error) {
    const bool from_stdin = std::strcmp(list, "-") == 0;
    // Stays -1 for standard input, so only a descriptor opened here is owned.
    const Fd owned(from_stdin ? -1 : open(list, O_RDONLY | O_CLOEXEC));
    const int fd = from_stdin ? STDIN_FILENO : owned.get();
    const auto unreadable = [&] {
        error = std::string("cannot read --files0-from ") + list + ": " + errno_text(errno);
        return ListFault::kUnreadable;
    };
    if (fd < 0) return unreadable();
    std::string name;
    char buf[65536];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unreadable();
        if (got == 0) break;
        for (const char *p = buf, *end = buf + got; p < end;) {
            const auto* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
            // Without a NUL the tail waits for the next chunk: "ab", then "c\0", gives "abc".
            name.append(p, nul ? nul : end);
            if (!nul) break;
            p = nul + 1;
            if (name.empty()) {
                // The number is right only if `names` came in empty: "a\0\0" reports 2.
                error = std::string(list) + ":" + std::to_string(names.size() + 1) + ": invalid zero-length file name";
                return ListFault::kEmptyName;
            }
            names.push_back(std::move(name));
            // A moved-from string has an unspecified value, so it is emptied before the next
            // append.
            name.clear();
        }
    }
    if (!name.empty()) names.push_back(std::move(name));
    return ListFault::kNone;
}

}  // namespace ravik::cli
