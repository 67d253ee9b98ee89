// The heap every codec buffer of ours comes from.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "codecs.h"

namespace ravik {

namespace {

// A decoded 24 MP picture is 96 MB: in 4 KiB pages its first writes take
// some 24 000 page faults, a good third of decoding a JPEG that size, and
// releasing it as many again. Where the system gives huge pages on request,
// the 2 MiB-aligned part of a large buffer asks for them.
void* with_huge_pages(void* p, size_t size) noexcept {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (p && size >= 2 * kHuge) {
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kHuge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return p;
}

}  // namespace

void* mem_alloc(size_t size) noexcept { return std::malloc(size); }
void* mem_realloc(void* p, size_t size) noexcept { return std::realloc(p, size); }
void mem_free(void* p) noexcept { std::free(p); }

void* mem_alloc_picture(size_t size) noexcept { return with_huge_pages(mem_alloc(size), size); }

bool new_picture(int32_t width, int32_t height, RgbaImage& out) {
    if (width <= 0 || height <= 0) return false;
    const uint64_t bytes = uint64_t{4} * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (bytes > SIZE_MAX) return false;
    PixelBuffer px(static_cast<uint8_t*>(mem_alloc_picture(static_cast<size_t>(bytes))), PixelRelease{mem_free});
    if (!px) return false;
    out.width = width;
    out.height = height;
    out.pixels = std::move(px);
    return true;
}

}  // namespace ravik
