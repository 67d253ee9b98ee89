// Owners of libheif's objects, shared by the HEIF decoder and the AVIF
// encoder, and the AV1 decoder the HEIF decoder gives libheif; and the
// functions of libheif these files call, bound when it is loaded
// (libraries.h).
#ifndef RAVIK_SRC_FORMATS_HEIF_HANDLES_H
#define RAVIK_SRC_FORMATS_HEIF_HANDLES_H

#include <memory>

#include <libheif/heif.h>

#include "formats/libraries.h"

namespace ravik {

// One list drives everything that has to agree on libheif's entry points: it applies the macro
// passed as X to each name, so an expansion can declare a member per function or do some other
// work per function. A libheif function called through libheif() has to be named here first, since
// without an entry the table has no member for it and the call does not compile. Each continued
// line needs its backslash as the last character, or the list ends early.
#define RAVIK_HEIF_FUNCTIONS(X)                                                                                       \
    X(heif_context_add_exif_metadata) X(heif_context_add_XMP_metadata) X(heif_context_alloc)                          \
    X(heif_context_encode_image) X(heif_context_free) X(heif_context_get_encoder_for_format)                          \
    X(heif_context_get_primary_image_handle) X(heif_context_read_from_memory_without_copy)                            \
    X(heif_context_read_from_reader) X(heif_context_set_max_decoding_threads)                                         \
    X(heif_context_set_maximum_image_size_limit) X(heif_context_write) X(heif_decode_image)                           \
    X(heif_decoder_descriptor_get_id_name) X(heif_decoder_descriptor_get_name) X(heif_decoding_options_alloc)         \
    X(heif_decoding_options_free) X(heif_encoder_release) X(heif_encoder_set_lossy_quality)                           \
    X(heif_encoder_set_lossless) X(heif_encoder_set_parameter_boolean) X(heif_encoder_set_parameter_integer)   \
    X(heif_encoder_set_parameter_string) X(heif_encoding_options_alloc)         \
    X(heif_encoding_options_free) X(heif_get_decoder_descriptors) X(heif_get_version) X(heif_image_add_plane)         \
    X(heif_image_create) X(heif_image_get_bits_per_pixel_range) X(heif_image_get_plane)                               \
    X(heif_image_get_plane_readonly) X(heif_image_get_primary_height) X(heif_image_get_primary_width)                 \
    X(heif_image_handle_get_color_profile_type) X(heif_image_handle_get_height)                                       \
    X(heif_image_handle_get_list_of_metadata_block_IDs) X(heif_image_handle_get_luma_bits_per_pixel)                  \
    X(heif_image_handle_get_metadata) X(heif_image_handle_get_metadata_content_type)                                  \
    X(heif_image_handle_get_metadata_size) X(heif_image_handle_get_metadata_type)                                     \
    X(heif_image_handle_get_nclx_color_profile) X(heif_image_handle_get_raw_color_profile)                            \
    X(heif_image_handle_get_raw_color_profile_size) X(heif_image_handle_get_width)                                    \
    X(heif_image_handle_has_alpha_channel) X(heif_image_handle_is_premultiplied_alpha)                                \
    X(heif_image_handle_release) X(heif_image_release) X(heif_image_set_nclx_color_profile)                           \
    X(heif_nclx_color_profile_alloc) X(heif_nclx_color_profile_free)                                                  \
    X(heif_nclx_color_profile_set_color_primaries) X(heif_nclx_color_profile_set_matrix_coefficients)                 \
    X(heif_nclx_color_profile_set_transfer_characteristics) X(heif_register_decoder)

// The members carry the C functions' own names, so a call reads as the plain API behind a prefix,
// as in libheif().heif_image_create(...).
struct HeifFunctions {
    RAVIK_HEIF_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};

// Once load_libraries(kFormatHeif) has succeeded (heif.cpp).
const HeifFunctions& libheif();

}  // namespace ravik

namespace ravik::heif {

// The deleters here hold no state and look the function up in the table when they run, so the
// table must still be bound when the last owner is destroyed. unique_ptr skips the deleter for a
// null pointer, so an empty owner makes no call.
struct ContextFree {
    void operator()(heif_context* c) const noexcept { libheif().heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const noexcept { libheif().heif_image_handle_release(h); }
};
// decode_image wraps a new picture at once, so each later error return releases it half filled; on
// success release() gives it up to the caller and this deleter does not run.
struct ImageFree {
    void operator()(heif_image* i) const noexcept { libheif().heif_image_release(i); }
};
// Unlike the picture, the profile decode_image allocates is freed on its successful return too,
// after it has been set on the picture.
struct NclxFree {
    void operator()(heif_color_profile_nclx* n) const noexcept { libheif().heif_nclx_color_profile_free(n); }
};

using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleFree>;
using Image = std::unique_ptr<heif_image, ImageFree>;
using Nclx = std::unique_ptr<heif_color_profile_nclx, NclxFree>;

// Only the main code counts; the subcode and message are dropped, so a caller that reports the
// failure supplies its own text. A refused heif_image_add_plane, for example, becomes false in
// copy_plane and then "out of memory" in decode_image.
inline bool ok(heif_error e) { return e.code == heif_error_Ok; }

// Makes libaom, on the calling thread, the decoder of every AV1 plane ctx
// decodes (heif_av1.cpp); false when libheif does not take it.
bool use_own_av1_decoder(heif_context* ctx);

}  // namespace ravik::heif

#endif
