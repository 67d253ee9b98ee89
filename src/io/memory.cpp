// The heap every codec buffer of ours comes from.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "image.h"
#include "io/io.h"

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
void* mem_alloc_zeroed(size_t size) noexcept { return with_huge_pages(std::calloc(1, size), size); }
void* mem_realloc(void* p, size_t size) noexcept { return std::realloc(p, size); }
void mem_free(void* p) noexcept { std::free(p); }

void PixelRelease::operator()(uint8_t* p) const noexcept { mem_free(p); }

void* mem_alloc_picture(size_t size) noexcept { return with_huge_pages(mem_alloc(size), size); }

}  // namespace ravik
