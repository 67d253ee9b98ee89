// Owners of libheif's objects, shared by the HEIF decoder and the AVIF
// encoder, and the AV1 decoder the HEIF decoder gives libheif.
#ifndef RAVIK_SRC_FORMATS_HEIF_HANDLES_H
#define RAVIK_SRC_FORMATS_HEIF_HANDLES_H

#include <memory>

#include <libheif/heif.h>

namespace ravik::heif {

struct ContextFree {
    void operator()(heif_context* c) const noexcept { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const noexcept { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image* i) const noexcept { heif_image_release(i); }
};
struct NclxFree {
    void operator()(heif_color_profile_nclx* n) const noexcept { heif_nclx_color_profile_free(n); }
};

using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleFree>;
using Image = std::unique_ptr<heif_image, ImageFree>;
using Nclx = std::unique_ptr<heif_color_profile_nclx, NclxFree>;

inline bool ok(heif_error e) { return e.code == heif_error_Ok; }

// Makes libaom, on the calling thread, the decoder of every AV1 plane ctx
// decodes (heif_av1.cpp); false when libheif does not take it.
bool use_own_av1_decoder(heif_context* ctx);

}  // namespace ravik::heif

#endif
