// The output file of a conversion.
#include <cstring>

#include "codecs.h"

namespace ravik {

// Without a prior finish(), buffered bytes still reach the file here, but a failure goes
// unreported.
FileSink::~FileSink() {
    flush();
    if (file_) std::fclose(file_);
}

void FileSink::write(const void* data, size_t size) noexcept {
    if (failed_ || size == 0) return;
    // The JPEG writer hands over most of its output a byte at a time.
    if (size <= sizeof buffer_ - buffered_) {
        std::memcpy(buffer_ + buffered_, data, size);
        buffered_ += size;
        return;
    }
    // Flushing first keeps the bytes in order; a piece as large as the buffer then bypasses it.
    flush();
    if (size < sizeof buffer_) {
        std::memcpy(buffer_, data, size);
        buffered_ = size;
    } else {
        put(data, size);
    }
}

void FileSink::flush() noexcept {
    if (buffered_ == 0) return;
    put(buffer_, buffered_);
    buffered_ = 0;
}

void FileSink::put(const void* data, size_t size) noexcept {
    if (failed_) return;
    // The file is created or truncated only when the first bytes arrive here, and a failed open is
    // not retried.
    if (!opened_) {
        opened_ = true;
        file_ = std::fopen(path_, "wb");
        if (!file_) {
            failed_ = true;
            return;
        }
    }
    if (std::fwrite(data, 1, size, file_) != size) failed_ = true;
}

bool FileSink::finish() noexcept {
    flush();
    if (file_) {
        // Closing can reveal a delayed write error, so it counts towards the result, which is also
        // false if nothing was written.
        if (std::fclose(file_) != 0) failed_ = true;
        file_ = nullptr;
    }
    return opened_ && !failed_;
}

}  // namespace ravik
