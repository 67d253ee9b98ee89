// WebP: decoding and lossy encoding with libwebp.
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "codecs.h"

namespace ravik {

namespace {
void release_with_webp_free(void* p) { WebPFree(p); }
}  // namespace

void read_webp_metadata(const uint8_t* data, size_t size, PictureMetadata& meta);

bool decode_webp(const uint8_t* data, size_t size, RgbaImage& out, PictureMetadata* meta) {
    if (!size_within_limit(data, size, true)) return false;
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeRGBA(data, size, &w, &h);
    if (!px) return false;
    out.width = w;
    out.height = h;
    out.pixels = PixelBuffer(px, PixelRelease{release_with_webp_free});
    if (meta) read_webp_metadata(data, size, *meta);
    return true;
}

bool write_webp(const RgbaImage& img, float quality, FileSink& sink) {
    // libwebp can report success after an allocation failed while it was
    // compressing the alpha plane, with that plane left truncated in the
    // file. So an allocation failure anywhere in the encoding fails it.
    uint8_t* encoded = nullptr;
    errno = 0;
    const size_t size = WebPEncodeRGBA(img.data(), img.width, img.height, static_cast<int>(img.stride()),
                                       quality, &encoded);
    const bool out_of_memory = errno == ENOMEM;
    std::unique_ptr<uint8_t, PixelRelease> hold(encoded, PixelRelease{release_with_webp_free});
    if (size == 0 || !encoded || out_of_memory) return false;
    sink.write(encoded, size);
    return sink.finish();
}

namespace {

struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const noexcept { WebPDemuxDelete(d); }
};

// The first chunk of that name, when there is one of at most limit bytes.
void copy_chunk(const WebPDemuxer* demux, const char* name, size_t limit, std::vector<uint8_t>& to) {
    WebPChunkIterator chunk;
    if (!WebPDemuxGetChunk(demux, name, 1, &chunk)) return;
    if (chunk.chunk.size > 0 && chunk.chunk.size <= limit) {
        try {
            to.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        } catch (const std::bad_alloc&) {
            to.clear();
        }
    }
    WebPDemuxReleaseChunkIterator(&chunk);
}

}  // namespace

// The extended format's ICCP and EXIF chunks. A container the demuxer does
// not accept simply has no metadata.
void read_webp_metadata(const uint8_t* data, size_t size, PictureMetadata& meta) {
    const WebPData whole = {data, size};
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&whole));
    if (!demux) return;
    const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    if (flags & ICCP_FLAG) copy_chunk(demux.get(), "ICCP", kMaxIccBytes, meta.icc);
    if (flags & EXIF_FLAG) copy_chunk(demux.get(), "EXIF", kMaxExifBytes, meta.exif);
}

}  // namespace ravik
