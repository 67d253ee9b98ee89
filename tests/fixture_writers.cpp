/*
 * Writes pictures held as 8-bit RGBA to TIFF, GIF, HEIF, WebP and JPEG XL files by calling each
 * format's own library, so that tests have inputs to read. Each writer maps a kind or frame
 * description to library settings, converts the pixels to the layout those settings call for, and
 * encodes them. Failures mostly gather in one flag that skips the remaining encoding, while
 * handles are still closed; a flag that ends false goes to give_up, which stops the whole test
 * process. The single-picture GIF and the two-frame WebP are built on the general animation
 * writers.
 */
#include "fixture_writers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>
#include <jxl/encode.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

// x265 keeps a few hundred KB of its frame filters past the encoder's
// close: not ravik's to mend, and not to fail the leak check of a test
// that writes HEIC with it. (The tests with the allocation shim take the
// shim's list instead, which has this too.)
extern "C" __attribute__((weak, used, visibility("default"))) const char* __lsan_default_suppressions() {
    // LeakSanitizer drops a leak when the stack of its allocation matches this pattern. Weak
    // linkage lets a strong definition elsewhere in the program take the place of this one.
    return "leak:libx265.so\n";
}

namespace testutil {

namespace {

// Records a test failure, so that the reason is printed, then aborts. It does not return, so
// callers go on without checking the handle again; nothing after it runs, nor do the destructors
// of the locals.
[[noreturn]] void give_up(const std::string& what, const std::string& path) {
    ADD_FAILURE() << what << " " << path;
    std::abort();
}

}  // namespace

// The tags fix the layout first; samples_of then produces bytes in that layout for each strip or
// tile. A change to the sample count, depth or plane layout has to be made in both places.
void save_tiff(const std::string& path, const Picture& p, const TiffKind& kind) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) give_up("cannot create", path);
    const bool bilevel = kind.bits == 1;
    const uint16_t samples = bilevel ? 1 : kind.alpha ? 4 : 3;
    // Float samples are 32 bits wide whatever kind.bits says, which matches the four bytes
    // samples_of emits for each.
    const uint16_t bits = kind.sample_format == SAMPLEFORMAT_IEEEFP ? 32 : kind.bits;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, kind.sample_format);
    // With MINISWHITE a set bit is black, so samples_of sets the bits of the dark pixels.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, kind.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, kind.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, kind.orientation);
    if (kind.alpha) {
        // Unassociated alpha: the colours are stored as they are in the picture, not multiplied by
        // their alpha.
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // The quality is a pseudo-tag of the JPEG codec, which libtiff knows only once the compression
    // has been set.
    if (kind.compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    // Zero rows per strip puts the whole picture in one strip.
    const uint32_t rows = kind.rows_per_strip ? kind.rows_per_strip : static_cast<uint32_t>(p.height);
    if (kind.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kind.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kind.tile);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    }
    // The samples of one plane (or all, contiguous) of rows [y0, y1) and
    // columns [x0, x1), the picture's edge padded by its last pixels.
    const int bytes = bits / 8;
    // A plane of -1 means all samples of a pixel side by side; 0 or more picks that one sample,
    // for separate planes. Coordinates past the right or bottom edge are clamped, which gives the
    // padding.
    auto samples_of = [&](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, int plane) {
        const int per_pixel = plane < 0 ? samples : 1;
        std::vector<uint8_t> out;
        if (bilevel) {
            // Each row of bits starts on a new byte: 61 columns take (61 + 7) / 8 = 8 bytes.
            const uint32_t row = (x1 - x0 + 7) / 8;
            out.assign(static_cast<size_t>(row) * (y1 - y0), 0);
            for (uint32_t y = y0; y < y1; ++y)
                for (uint32_t x = x0; x < x1; ++x) {
                    const uint8_t* px = p.at(std::min<int>(x, p.width - 1), std::min<int>(y, p.height - 1));
                    // Green alone decides between black and white. The leftmost pixel is the
                    // highest bit: column 10 of a block is byte 1, mask 0x80 >> 2 = 0x20.
                    if (px[1] <= 127) out[(y - y0) * row + (x - x0) / 8] |= 0x80 >> ((x - x0) % 8);
                }
            return out;
        }
        out.reserve(static_cast<size_t>(x1 - x0) * (y1 - y0) * per_pixel * bytes);
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x) {
                const uint8_t* px = p.at(std::min<int>(x, p.width - 1), std::min<int>(y, p.height - 1));
                for (int s = plane < 0 ? 0 : plane; s < (plane < 0 ? samples : plane + 1); ++s) {
                    if (bits == 32) {
                        // Float samples run from 0 to 1, and their bytes are copied in the host's
                        // own order.
                        const float v = px[s] / 255.0f;
                        const auto* b = reinterpret_cast<const uint8_t*>(&v);
                        out.insert(out.end(), b, b + 4);
                    } else if (bits == 16) {
                        // Multiplying by 257 repeats the byte in both halves, so the full range is
                        // kept: 255 becomes 65535 and 128 becomes 0x8080.
                        const uint16_t v = static_cast<uint16_t>(px[s] * 257);
                        out.push_back(static_cast<uint8_t>(v));
                        out.push_back(static_cast<uint8_t>(v >> 8));
                    } else {
                        out.push_back(px[s]);
                    }
                }
            }
        return out;
    };
    // Separate planes are written one after another, each with its own strips or tiles; contiguous
    // data takes a single pass.
    const int planes = kind.separate ? samples : 1;
    bool ok = true;
    for (int plane = 0; plane < planes && ok; ++plane) {
        const int which = kind.separate ? plane : -1;
        if (kind.tile) {
            for (uint32_t y = 0; y < static_cast<uint32_t>(p.height) && ok; y += kind.tile)
                for (uint32_t x = 0; x < static_cast<uint32_t>(p.width) && ok; x += kind.tile) {
                    // A tile is full size even at the edge. With 16-pixel tiles a picture 61 wide
                    // has four across, and the last covers columns 48 to 63, of which 61 to 63
                    // repeat column 60.
                    std::vector<uint8_t> t = samples_of(x, x + kind.tile, y, y + kind.tile, which);
                    ok = TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, plane), t.data(),
                                              static_cast<tmsize_t>(t.size())) >= 0;
                }
        } else {
            for (uint32_t y = 0; y < static_cast<uint32_t>(p.height) && ok; y += rows) {
                // The last strip is cut short rather than padded: 37 rows in strips of 16 give 16,
                // 16 and 5.
                const uint32_t end = std::min<uint32_t>(p.height, y + rows);
                std::vector<uint8_t> s = samples_of(0, p.width, y, end, which);
                ok = TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y, plane), s.data(),
                                           static_cast<tmsize_t>(s.size())) >= 0;
            }
        }
    }
    // Closing also writes the directory that holds the tags, so it comes before the result is
    // reported.
    TIFFClose(tif);
    if (!ok) give_up("cannot write", path);
}

void save_gif(const std::string& path, const Picture& frame, int screen_w, int screen_h, int left, int top) {
    GifFrame only;
    only.picture = frame;
    only.left = left;
    only.top = top;
    only.delay_cs = 0;
    only.disposal = 0;
    // A negative repeat count leaves the looping extension out.
    save_gif_animation(path, {only}, screen_w, screen_h, -1);
}

void save_gif_animation(const std::string& path, const std::vector<GifFrame>& frames, int screen_w, int screen_h,
                        int repeats) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (!gif) give_up("cannot create", path);
    GifColorType colours[256];
    // A fixed palette of 3 bits red, 3 green and 2 blue, each spread over 0 to 255. Index 224 is
    // 7, 0, 0, or pure red; index 100 is 3, 1, 0, or (109, 36, 0). The pixel loop below must pack
    // its indices the same way.
    for (int i = 0; i < 256; ++i) {
        colours[i].Red = static_cast<GifByteType>((i >> 5) * 255 / 7);
        colours[i].Green = static_cast<GifByteType>(((i >> 2) & 7) * 255 / 7);
        colours[i].Blue = static_cast<GifByteType>((i & 3) * 255 / 3);
    }
    ColorMapObject* map = GifMakeMapObject(256, colours);
    // Selects GIF89a, which the extensions need. The screen descriptor call writes the header, so
    // the version has to be set before it.
    EGifSetGifVersion(gif, true);
    bool ok = map && EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, map) != GIF_ERROR;
    if (ok && repeats >= 0) {
        // The sub-block is a 1 and then the count, low byte first: 300 is 0x2C, 0x01. A count of 0
        // means looping for ever.
        const GifByteType count[3] = {1, static_cast<GifByteType>(repeats & 0xFF), static_cast<GifByteType>(repeats >> 8)};
        ok = EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
             EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_ERROR &&
             EGifPutExtensionBlock(gif, 3, count) != GIF_ERROR && EGifPutExtensionTrailer(gif) != GIF_ERROR;
    }
    // In the control block the disposal sits above bit 1 and bit 0 turns transparency on, so
    // disposal 2 gives 2 << 2 | 1 = 9. The delay follows in hundredths of a second, low byte
    // first, then the transparent index.
    for (const GifFrame& f : frames) {
        // Index 0, black, doubles as the transparent one.
        const GifByteType control[4] = {static_cast<GifByteType>(f.disposal << 2 | 1),
                                        static_cast<GifByteType>(f.delay_cs & 0xFF),
                                        static_cast<GifByteType>(f.delay_cs >> 8), 0};
        const Picture& p = f.picture;
        ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) != GIF_ERROR &&
             EGifPutImageDesc(gif, f.left, f.top, p.width, p.height, false, nullptr) != GIF_ERROR;
        std::vector<GifPixelType> line(static_cast<size_t>(p.width));
        for (int y = 0; y < p.height && ok; ++y) {
            for (int x = 0; x < p.width; ++x) {
                const uint8_t* px = p.at(x, y);
                // The top bits of each channel form the palette index: (200, 100, 50) gives 6 << 5
                // | 3 << 2 | 0 = 204.
                const int index = (px[0] >> 5) << 5 | (px[1] >> 5) << 2 | px[2] >> 6;
                // Alpha under 128 becomes the transparent index. A visible pixel that would land
                // on 0 moves to index 1, a dark blue (0, 0, 85), or it would vanish.
                line[static_cast<size_t>(x)] = static_cast<GifPixelType>(px[3] < 128 ? 0 : index == 0 ? 1 : index);
            }
            ok = EGifPutLine(gif, line.data(), p.width) != GIF_ERROR;
        }
    }
    // giflib made its own copy of the map for the screen descriptor, so this one is released here.
    GifFreeMapObject(map);
    // The close is tested first so that it runs even after an earlier failure.
    if (EGifCloseFile(gif, &error) == GIF_ERROR || !ok) give_up("cannot write", path);
}

namespace {

// Write callback for libheif, whose user pointer is the open FILE. A short write comes back as an
// error, which makes heif_context_write fail.
heif_error heif_to_file(heif_context*, const void* data, size_t size, void* file) {
    const bool ok = std::fwrite(data, 1, size, static_cast<FILE*>(file)) == size;
    return heif_error{ok ? heif_error_Ok : heif_error_Encoding_error, heif_suberror_Unspecified, ""};
}

// Looks at every fourth byte, the alpha; a picture without pixels counts as opaque.
bool opaque(const Picture& p) {
    for (size_t i = 3; i < p.rgba.size(); i += 4)
        if (p.rgba[i] != 255) return false;
    return true;
}

}  // namespace

// The pixels go into a libheif image, the image is encoded into the context, and the context is
// written through heif_to_file. Alpha is stored only if some pixel is not fully opaque.
void save_heif(const std::string& path, const Picture& p, const HeifKind& kind) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx, kind.avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder)
            .code != heif_error_Ok)
        give_up("no encoder for", path);
    heif_encoder_set_lossy_quality(encoder, kind.quality);
    // The two encoders name their speed setting differently; both are set for speed over
    // compression.
    if (kind.avif)
        heif_encoder_set_parameter_integer(encoder, "speed", 9);
    else
        heif_encoder_set_parameter_string(encoder, "preset", "ultrafast");
    heif_encoder_set_parameter_string(encoder, "chroma", kind.chroma444 ? "444" : "420");
    const bool alpha = !opaque(p), deep = kind.bits > 8;
    const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* image = nullptr;
    heif_image_create(p.width, p.height, heif_colorspace_RGB, chroma, &image);
    heif_image_add_plane(image, heif_channel_interleaved, p.width, p.height, deep ? kind.bits : 8);
    int stride = 0;
    // Rows may be padded, so offsets below use the stride, in bytes, rather than the width.
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < channels; ++c) {
                const uint8_t v = p.at(x, y)[c];
                if (deep) {
                    // Scales to the full range of the depth, rounding down: at 10 bits 255 becomes
                    // 1023 and 128 becomes 513. The low byte is stored first, as the _LE chroma
                    // formats require.
                    const uint16_t wide = static_cast<uint16_t>(v * ((1 << kind.bits) - 1) / 255);
                    uint8_t* at = plane + static_cast<size_t>(y) * stride + (static_cast<size_t>(x) * channels + c) * 2;
                    at[0] = static_cast<uint8_t>(wide);
                    at[1] = static_cast<uint8_t>(wide >> 8);
                } else {
                    plane[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels + c] = v;
                }
            }
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->save_alpha_channel = alpha;
    const bool encoded = heif_context_encode_image(ctx, image, encoder, options, nullptr).code == heif_error_Ok;
    heif_encoding_options_free(options);
    // The coded image now lives in the context, so the image and encoder can go, but the context
    // must last until the file is written.
    heif_image_release(image);
    heif_encoder_release(encoder);
    FILE* file = std::fopen(path.c_str(), "wb");
    heif_writer writer{1, heif_to_file};
    const bool written = encoded && file && heif_context_write(ctx, &writer, file).code == heif_error_Ok;
    if (file) std::fclose(file);
    heif_context_free(ctx);
    if (!written) give_up("cannot write", path);
}

// The second frame inverts the colours of the top 16 rows, or of all rows if there are fewer, and
// keeps alpha, so a taller picture changes in part only.
void save_webp_animation(const std::string& path, const Picture& p) {
    Picture second = p;
    for (int y = 0; y < std::min(16, p.height); ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) second.at(x, y)[c] = static_cast<uint8_t>(255 - second.at(x, y)[c]);
    save_webp_frames(path, {p, second}, 100);
}

void save_webp_frames(const std::string& path, const std::vector<Picture>& frames, int delay_ms, int loop_count,
                      bool lossless) {
    WebPAnimEncoderOptions options;
    WebPConfig config;
    // The check for no frames has to come before frames[0] sets the canvas size.
    if (frames.empty() || !WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config))
        give_up("no encoder for", path);
    config.quality = 50;
    config.method = 0;
    config.lossless = lossless;
    options.anim_params.loop_count = loop_count;
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(frames[0].width, frames[0].height, &options);
    bool ok = encoder != nullptr;
    int timestamp = 0;
    for (const Picture* frame = frames.data(); frame != frames.data() + frames.size(); ++frame) {
        WebPPicture pic;
        ok = ok && WebPPictureInit(&pic);
        pic.use_argb = 1;
        pic.width = frame->width;
        pic.height = frame->height;
        // The encoder takes start times, not durations: at 100 ms the frames begin at 0, 100, 200
        // and so on.
        ok = ok && WebPPictureImportRGBA(&pic, frame->rgba.data(), frame->width * 4) &&
             WebPAnimEncoderAdd(encoder, &pic, timestamp, &config);
        WebPPictureFree(&pic);
        timestamp += delay_ms;
    }
    WebPData data;
    WebPDataInit(&data);
    // The closing call without a picture marks the end time, which gives the last frame its
    // duration: two frames at 100 ms end at 200.
    ok = ok && WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr) && WebPAnimEncoderAssemble(encoder, &data);
    if (ok) write_file(path, std::string(reinterpret_cast<const char*>(data.bytes), data.size));
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    if (!ok) give_up("cannot write", path);
}

// Alpha is stored only if some pixel needs it, and it is interleaved with the colours; the black
// channel of a CMYK file goes in separately as an extra channel.
void save_jxl(const std::string& path, const Picture& p, const JxlKind& kind) {
    bool alpha = false;
    for (size_t i = 3; i < p.rgba.size(); i += 4) alpha = alpha || p.rgba[i] != 255;
    JxlEncoder* enc = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = kind.canvas_width ? kind.canvas_width : static_cast<uint32_t>(p.width);
    info.ysize = kind.canvas_height ? kind.canvas_height : static_cast<uint32_t>(p.height);
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.alpha_bits = alpha ? 8 : 0;
    info.num_extra_channels = alpha ? 1 : 0;
    // Lossless coding needs the original colour profile kept, as the lossy path may convert to
    // XYB.
    info.uses_original_profile = kind.distance == 0 || kind.cmyk ? JXL_TRUE : JXL_FALSE;
    info.num_extra_channels += kind.cmyk ? 1 : 0;
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    JxlEncoderFrameSettings* settings = nullptr;
    JxlExtraChannelInfo black;
    JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_BLACK, &black);
    black.bits_per_sample = 8;
    // The chain keeps libjxl's call order and stops at the first failure. A black channel needs
    // codestream level 10. Its index comes after alpha's: 1 with alpha, 0 without.
    bool ok = enc && (!kind.cmyk || JxlEncoderSetCodestreamLevel(enc, 10) == JXL_ENC_SUCCESS) &&
              JxlEncoderSetBasicInfo(enc, &info) == JXL_ENC_SUCCESS &&
              (!kind.cmyk || JxlEncoderSetExtraChannelInfo(enc, alpha ? 1 : 0, &black) == JXL_ENC_SUCCESS) &&
              JxlEncoderSetColorEncoding(enc, &srgb) == JXL_ENC_SUCCESS &&
              (settings = JxlEncoderFrameSettingsCreate(enc, nullptr)) != nullptr &&
              JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, kind.effort) ==
                  JXL_ENC_SUCCESS &&
              (kind.distance == 0 ? JxlEncoderSetFrameLossless(settings, JXL_TRUE)
                                  : JxlEncoderSetFrameDistance(settings, kind.distance)) == JXL_ENC_SUCCESS;
    // A canvas size or offset makes the picture a cropped frame, whose size and position must be
    // given apart from the canvas. The header has to be set before the frame is added.
    if (ok && (kind.canvas_width || kind.canvas_height || kind.x || kind.y)) {
        JxlFrameHeader frame;
        JxlEncoderInitFrameHeader(&frame);
        frame.layer_info.have_crop = JXL_TRUE;
        frame.layer_info.crop_x0 = kind.x;
        frame.layer_info.crop_y0 = kind.y;
        frame.layer_info.xsize = static_cast<uint32_t>(p.width);
        frame.layer_info.ysize = static_cast<uint32_t>(p.height);
        ok = JxlEncoderSetFrameHeader(settings, &frame) == JXL_ENC_SUCCESS;
    }
    std::vector<uint8_t> samples;
    // For an opaque picture each fourth byte is dropped, to match the three channels of the
    // format: 96 by 64 pixels give 18432 samples.
    for (size_t i = 0; i < p.rgba.size(); ++i)
        if (alpha || i % 4 != 3) samples.push_back(p.rgba[i]);
    const JxlPixelFormat format = {alpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    ok = ok && JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size()) == JXL_ENC_SUCCESS;
    if (ok && kind.cmyk) {
        // Every pixel gets the same black value, 64; the buffer belongs to the frame just added.
        const std::vector<uint8_t> ink(static_cast<size_t>(p.width) * static_cast<size_t>(p.height), 64);
        const JxlPixelFormat one = {1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        ok = JxlEncoderSetExtraChannelBuffer(settings, &one, ink.data(), ink.size(), alpha ? 1 : 0) == JXL_ENC_SUCCESS;
    }
    // Tells the encoder that no more frames follow; without it the output could not be completed.
    if (enc) JxlEncoderCloseInput(enc);
    std::vector<uint8_t> out(size_t{1} << 16);
    size_t used = 0;
    JxlEncoderStatus status = JXL_ENC_NEED_MORE_OUTPUT;
    while (ok && status == JXL_ENC_NEED_MORE_OUTPUT) {
        // The position is kept as an offset because growing the buffer may move it, so the pointer
        // and the room are worked out afresh each time round. The buffer starts at 64 KB and
        // doubles when the encoder asks for more.
        uint8_t* next = out.data() + used;
        size_t room = out.size() - used;
        status = JxlEncoderProcessOutput(enc, &next, &room);
        used = static_cast<size_t>(next - out.data());
        if (status == JXL_ENC_NEED_MORE_OUTPUT) out.resize(out.size() * 2);
    }
    JxlEncoderDestroy(enc);
    if (!ok || status != JXL_ENC_SUCCESS) give_up("cannot write", path);
    write_file(path, std::string(reinterpret_cast<const char*>(out.data()), used));
}

}  // namespace testutil
