// Escaped messages and the closing check of stdout.
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ravik::cli {

void report(const std::string& text) { std::fprintf(stderr, "ravik: %s\n", escape_control(text).c_str()); }

namespace {
bool s_stdout_error_reported = false;
}  // namespace

void report_stdout_error(int error_number) {
    if (s_stdout_error_reported) return;
    s_stdout_error_reported = true;
    std::string text = "write error on standard output";
    if (error_number != 0) text += std::string(": ") + std::strerror(error_number);
    report(text);
}

bool close_stdout() {
    // A failed write leaves the stream's error flag set; the reason it had
    // may be gone by now, and is then left out.
    errno = 0;
    const bool earlier_error = std::ferror(stdout) != 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flush_errno = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (!earlier_error && flushed && closed) return true;
    report_stdout_error(!flushed ? flush_errno : errno);
    return false;
}

}  // namespace ravik::cli
