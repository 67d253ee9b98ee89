// The libraries loaded on first use of their formats (libraries.h).
#include "formats/libraries.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "formats/formats.h"

namespace ravik {

namespace {

struct LibraryEntry {
    const char* name;    // for messages
    const char* soname;  // what is opened (the build checks it: CMakeLists.txt)
    bool (*bind)();
    FormatCode formats[2];  // the formats whose files call it
};

const LibraryEntry kLibraries[] = {
    {"libheif", "libheif.so.1", bind_heif, {kFormatHeif, kFormatAvif}},
    {"libaom", "libaom.so.3", bind_aom, {kFormatHeif, kFormatAvif}},
    {"libtiff", "libtiff.so.6", bind_tiff, {kFormatTiff, kFormatNone}},
    {"giflib", "libgif.so.7", bind_gif, {kFormatGif, kFormatNone}},
    {"libjxl", "libjxl.so.0.7", bind_jxl, {kFormatJxl, kFormatNone}},
    // Palettes (load_quantiser): GIF output and PNG's few colours.
    {"libimagequant", "libimagequant.so.0", bind_imagequant, {kFormatNone, kFormatNone}},
    // A watermark in a font of the user's (load_fonts), in this order:
    // HarfBuzz's FreeType functions take FreeType's faces.
    {"FreeType", "libfreetype.so.6", bind_freetype, {kFormatNone, kFormatNone}},
    {"HarfBuzz", "libharfbuzz.so.0", bind_harfbuzz, {kFormatNone, kFormatNone}},
    {"FriBidi", "libfribidi.so.0", bind_fribidi, {kFormatNone, kFormatNone}},
    {"fontconfig", "libfontconfig.so.1", bind_fontconfig, {kFormatNone, kFormatNone}},
};
constexpr size_t kCount = sizeof kLibraries / sizeof kLibraries[0];

// What became of loading each library, the process's own (like the
// dynamic linker's: nothing of a conversion). Loaded once; a library that
// could not be loaded is tried again by the next picture that needs it (a
// load may fail for want of memory).
struct LibraryState {
    std::mutex mutex;
    std::atomic<bool> loaded{false};
    std::string why;  // when not loaded
};
LibraryState s_states[kCount];

// Set in a worker about to be confined, after which it could not map a
// library: a library not loaded by then is not tried.
std::atomic<bool> s_stopped{false};

void load(size_t i) {
    const LibraryEntry& e = kLibraries[i];
    LibraryState& s = s_states[i];
    if (s_stopped.load()) {
        s.why = std::string(e.name) + " is not loaded in a confined worker";
        return;
    }
    if (open_library(e.name, e.soname, e.bind, s.why)) s.loaded.store(true);
}

bool uses(const LibraryEntry& e, FormatCode code) {
    for (FormatCode f : e.formats)
        if (f == code && f != kFormatNone) return true;
    return false;
}

}  // namespace

void* library_function(const char* name) { return dlsym(RTLD_DEFAULT, name); }

bool open_library(const char* name, const char* soname, bool (*bind)(), std::string& why) {
    // Its symbols global, as a library linked would have them.
    if (!dlopen(soname, RTLD_NOW | RTLD_GLOBAL)) {
        const char* error = dlerror();
        const bool missing = error && std::strstr(error, "No such file");
        why = std::string(name) + (missing ? " is not installed" : " cannot be loaded: " + std::string(error ? error : ""));
        return false;
    }
    if (!bind()) {
        why = std::string(name) + " lacks functions ravik calls";
        return false;
    }
    return true;
}

namespace {

// Library i loaded, or false with why.
bool ensure(size_t i, std::string& why) {
    LibraryState& s = s_states[i];
    if (s.loaded.load()) return true;
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.loaded.load()) load(i);
    if (s.loaded.load()) return true;
    why = s.why;
    return false;
}

}  // namespace

bool load_libraries(FormatCode code, std::string& why) {
    for (size_t i = 0; i < kCount; ++i)
        if (uses(kLibraries[i], code) && !ensure(i, why)) return false;
    return true;
}

bool load_quantiser(std::string& why) {
    for (size_t i = 0; i < kCount; ++i)
        if (kLibraries[i].bind == bind_imagequant) return ensure(i, why);
    return false;
}

bool load_fonts(std::string& why) {
    for (size_t i = 0; i < kCount; ++i) {
        const auto bind = kLibraries[i].bind;
        const bool font = bind == bind_freetype || bind == bind_harfbuzz || bind == bind_fribidi || bind == bind_fontconfig;
        if (font && !ensure(i, why)) return false;
    }
    return true;
}

void stop_loading_libraries() noexcept { s_stopped.store(true); }

}  // namespace ravik
