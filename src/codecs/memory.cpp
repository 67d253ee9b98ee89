// The heap every codec buffer of ours comes from.
#include <cstdlib>

#include "codecs.h"

namespace ravik {

void* mem_alloc(size_t size) noexcept { return std::malloc(size); }
void* mem_alloc_zeroed(size_t size) noexcept { return std::calloc(1, size); }
void* mem_realloc(void* p, size_t size) noexcept { return std::realloc(p, size); }
void mem_free(void* p) noexcept { std::free(p); }

}  // namespace ravik
