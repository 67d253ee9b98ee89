// The TIFF layouts libtiff's RGBA reader refuses, read from libtiff's
// decoded strips and tiles (tiff_samples.cpp); the TIFF decoder uses it.
// And the functions of libtiff these files call, bound when it is loaded
// (libraries.h).
#ifndef RAVIK_SRC_FORMATS_TIFF_SAMPLES_H
#define RAVIK_SRC_FORMATS_TIFF_SAMPLES_H

#include <cstdint>

#include <tiffio.h>

#include "formats/libraries.h"
#include "image.h"

namespace ravik {

struct Limits;

#define RAVIK_TIFF_FUNCTIONS(X)                                                                                     \
    X(TIFFClientOpenExt) X(TIFFClose) X(TIFFComputeStrip) X(TIFFComputeTile) X(TIFFGetField)                       \
    X(TIFFGetFieldDefaulted) X(TIFFIsCODECConfigured) X(TIFFIsTiled) X(TIFFNumberOfDirectories) X(TIFFNumberOfStrips) X(TIFFNumberOfTiles)    \
    X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree) X(TIFFOpenOptionsSetErrorHandlerExtR)                          \
    X(TIFFOpenOptionsSetMaxSingleMemAlloc) X(TIFFOpenOptionsSetWarningHandlerExtR) X(TIFFRGBAImageBegin)          \
    X(TIFFRGBAImageEnd) X(TIFFRGBAImageGet) X(TIFFRGBAImageOK) X(TIFFReadEncodedStrip) X(TIFFReadEncodedTile)      \
    X(TIFFStripSize64) X(TIFFTileSize64) X(TIFFGetVersion)

struct TiffFunctions {
    RAVIK_TIFF_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};

// Once load_libraries(kFormatTiff) has succeeded (tiff.cpp).
const TiffFunctions& libtiff();

// Whether the current directory is read by read_tiff_samples: unsigned
// samples of 1 to 16 bits, grey (either way), RGB, palette or CMYK, in
// strips or tiles, contiguous or in planes, that libtiff's RGBA reader
// does not decode (3, 5 to 7 and 9 to 15 bits, 2 and 4-bit RGB, 16-bit
// palette, CMYK but at 8 bits), and 8-bit CMYK with a CMYK profile of its
// own, which that reader would turn into RGB by the plain formula.
bool tiff_own_samples(TIFF* tif);

// The picture, rows as stored: each sample scaled to 8 bits (value * 255
// / max, rounded), min-is-white inverted, a palette's 16-bit entries and
// CMYK (through its CMYK profile, else the plain formula) made RGB, the
// first alpha extra sample kept (associated alpha unpremultiplied). A
// strip or tile buffer is held to the memory budget with the picture.
// False when a strip or tile does not decode.
bool read_tiff_samples(TIFF* tif, uint64_t file_size, const Limits& limits, RgbaImage& out);

}  // namespace ravik

#endif
