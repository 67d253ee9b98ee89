// The codec libraries loaded on first use of their formats (libraries.cpp):
// libheif and libaom for HEIF and AVIF, libtiff for TIFF, giflib for GIF,
// libjxl for JPEG XL; libimagequant (with libgomp) for the palettes of GIF
// output and PNG's few colours; FreeType, HarfBuzz, FriBidi and fontconfig
// for a watermark in a font of the user's. They and what they pull in
// (x265, libde265, dav1d; zstd, lzma, Lerc, jbig; brotli, hwy) come to more
// than half of the start-up of a process that links
// them, which a run of JPEG, PNG or WebP never needs. Each is opened by
// dlopen of its soname (checked at build time against the library built
// against) and the functions its format's files call are bound into a
// struct of pointers of their own types, declared beside the files that
// call them:
//
//   #define RAVIK_GIF_FUNCTIONS(X) X(DGifOpen) X(DGifCloseFile) ...
//   struct GifFunctions { RAVIK_GIF_FUNCTIONS(RAVIK_LIBRARY_MEMBER) };
//   GifFunctions s_giflib;
//   RAVIK_DEFINE_BIND(bind_gif, s_giflib, RAVIK_GIF_FUNCTIONS)
//
// and the bind function is named in the table of libraries.cpp, with the
// library's soname and formats: adding a library is one entry there (and
// its bind function's declaration below).
#ifndef RAVIK_SRC_FORMATS_LIBRARIES_H
#define RAVIK_SRC_FORMATS_LIBRARIES_H

#include <cstring>
#include <string>

namespace ravik {

// Opens a library by its soname, its symbols global, and binds its
// functions (load_libraries does this once for each of the table's); false
// with why: "NAME is not installed" when there is no such file, "NAME
// cannot be loaded: " and the dynamic linker's words, or "NAME lacks
// functions ravik calls" when bind finds some missing.
bool open_library(const char* name, const char* soname, bool (*bind)(), std::string& why);

// A function of the libraries loaded, as the dynamic linker binds it for a
// library linked (an executable's own definition first); nullptr when none
// has it.
void* library_function(const char* name);

template <typename F>
bool bind_function(const char* name, F& f) {
    void* p = library_function(name);
    if (!p) return false;
    std::memcpy(&f, &p, sizeof f);  // dlsym's object pointer to a function's
    return true;
}

// A member of a library's struct for the function `name`, of its type.
#define RAVIK_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
// In a bind function with `functions` the struct and a bool ok: binds
// `name`, ok false when the library has none.
#define RAVIK_LIBRARY_BIND(name) ok = ::ravik::bind_function(#name, functions.name) && ok;
// Defines bool bind(), which binds every function of LIST into `object`.
#define RAVIK_DEFINE_BIND(bind, object, LIST) \
    bool bind() {                             \
        auto& functions = object;             \
        bool ok = true;                       \
        LIST(RAVIK_LIBRARY_BIND)              \
        return ok;                            \
    }

// The bind functions of the table (each in the file of its library's
// struct), run once the library is open: true when every function was found.
bool bind_heif();
bool bind_aom();
bool bind_tiff();
bool bind_gif();
bool bind_imagequant();
bool bind_jxl();
// The font libraries' (typeface.cpp).
bool bind_freetype();
bool bind_harfbuzz();
bool bind_fribidi();
bool bind_fontconfig();

}  // namespace ravik

#endif
