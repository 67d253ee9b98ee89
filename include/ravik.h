/*
 * ravik: batch conversion of raster images (JPEG, PNG, BMP, WebP, AVIF,
 * HEIC/HEIF, GIF, TIFF).
 *
 * The library keeps one process-wide context: the settings below and the
 * running statistics. There are no handles. Calls are not thread-safe; the
 * host serialises every call into the library.
 *
 * Results: functions returning int give 1 for success and 0 for failure.
 * A failure leaves one message in the error text (ravik_last_error), made of
 * the area, a colon and a description, ending with the path or value it is
 * about, for example "process_file: cannot read photos/a.jpg".
 *
 * Setters report nothing: an invalid value is dropped silently and the
 * previous setting stays in force.
 *
 * Limits: inputs must be regular files smaller than 2 GiB; a picture may
 * hold at most 16384 x 16384 pixels in all (any shape within that total);
 * JPEG output takes at most 65500 pixels per side and WebP output at most
 * 16383. Inputs beyond these fail with the conversion's usual messages.
 *
 * Outputs are never written in place: the encoder writes a new hidden file
 * ".NAME.ravik-PID-XXXXXX" in the output's directory (so that directory
 * must be writable), which replaces the output path by a rename only once
 * it is complete, after being synced to disk when it replaces a file. A
 * failed conversion therefore leaves whatever was at the output path byte
 * for byte and removes its hidden file. A process killed in the middle of
 * a write (by a signal it does not handle, or a crash) can leave the hidden
 * file behind, never a torn output; the library installs no signal
 * handlers (the ravik CLI removes its own hidden file on SIGINT and
 * SIGTERM). After a power loss a replaced file is the old one or the whole
 * new one; a new name, which is not synced, may be found empty. The path
 * is replaced as a whole: a symbolic or hard link there is replaced by the
 * new file, never written through. The hidden file is readable by its
 * owner alone while it is written; complete, it gets the mode of the
 * regular file it replaces (a hard link's file included) and, where the
 * process may set them (root), its owner and group; a group it cannot keep
 * takes the group's permissions with it, so the new file is never readable
 * by more users than the old one. A new name, or one held by a symbolic
 * link, gets the mode of any new file (0666 less the umask). The output
 * file gets the input file's modification time as it was read (as cp -p
 * does; on a file system of coarser times the next time it can hold), so
 * a tool that compares times never takes an output for newer than the
 * version of the input it was made from. Only a character device or FIFO
 * at the path itself (/dev/null) is written into directly, keeping its own
 * mode and time; a link to one is refused.
 */
#ifndef RAVIK_H
#define RAVIK_H

#define RAVIK_VERSION_MAJOR 1
#define RAVIK_VERSION_MINOR 0
#define RAVIK_VERSION_PATCH 0

#if defined(__GNUC__)
#define RAVIK_API __attribute__((visibility("default")))
#else
#define RAVIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the error text and restores every default: no resize, automatic
 * output format, quality 90, no watermark, strip_metadata 1, all counters 0.
 * Call it first: before the first ravik_init, ravik_cleanup or ravik_reset
 * every setting reads as zero. Always returns 1. */
RAVIK_API int ravik_init(void);

/* Same effect as ravik_init: empties the error text and restores the
 * defaults. Holds no resources, so nothing else is released. */
RAVIK_API void ravik_cleanup(void);

/* Restores the defaults and zeroes the counters; the error text stays as it
 * is, so a failure message remains readable after a reset. */
RAVIK_API void ravik_reset(void);

/* Sets the fit-in-box downscale. Pictures larger than the box are shrunk,
 * keeping their aspect ratio, until they fit; smaller ones are never
 * enlarged. A 0 leaves that axis unbounded (800x0: width at most 800).
 * 0 by 0 turns resizing off. A negative argument changes nothing. */
RAVIK_API void ravik_set_resize(int max_width, int max_height);

/* Sets the output format: -1 automatic (from the output file name's
 * extension, else the input's), 0 PNG, 1 JPEG, 2 WebP, 3 AVIF. Other values
 * are ignored. BMP and GIF output are only reached automatically, from a
 * .bmp or .gif name (GIF in a palette of at most 256 colours, alpha below
 * half transparent). In automatic mode a name of a format that is only
 * read (.heic, .heif, .tif, .tiff) names no output format: an input named
 * so, or .gif, is written as JPEG (HEIC/HEIF) or PNG (GIF, TIFF). */
RAVIK_API void ravik_set_format(int format);

/* Sets the quality of the lossy encoders (JPEG, WebP, AVIF), 0..100; the default
 * is 90. JPEG treats 0 as 1. Values outside 0..100 are ignored. */
RAVIK_API void ravik_set_quality(int quality);

/* Turns the text watermark on: the text (at most its first 255 bytes) is
 * drawn in white in the bottom-right corner, as one line size pixels high
 * (3..512; descenders included; below 14 the font keeps its own 14-pixel
 * line), at the given opacity (0.0..1.0). The text is UTF-8, set in a
 * built-in bitmap font on one baseline: printable ASCII (the space and ! to
 * ~) and (c) (R) TM, degree, euro, pound, middle dot, en and em dash. Any
 * other character is drawn as one '?', and so is each byte that is not
 * well-formed UTF-8. A NULL or empty text, a size outside 3..512 or an
 * opacity outside 0..1 leaves every watermark setting unchanged. Only
 * ravik_init, ravik_cleanup and ravik_reset turn the watermark off. */
RAVIK_API void ravik_set_watermark(const char *text, int size, float opacity);

/* Stores 1 if the flag is nonzero, else 0. With 1 (the default) output
 * files carry none of the input's metadata. With 0, JPEG, PNG and WebP
 * outputs carry the input's EXIF, XMP and (JPEG) comments, rewritten for
 * the picture as written: orientation 1, colour space sRGB, the output's
 * pixel dimensions, no embedded thumbnail, no maker note and no GPS
 * position. Either way what the metadata says about showing the picture
 * (EXIF orientation, ICC colour profile) is applied to the pixels, as
 * ravik_process_file describes, and no profile is written: the pixels are
 * sRGB. */
RAVIK_API void ravik_set_strip_metadata(int strip);

/* Returns the statistics since the last init/cleanup/reset as one line of
 * JSON: {"processed":N,"failed":N,"total_input_bytes":N,
 * "total_output_bytes":N}. processed counts successful conversions, failed
 * counts failed entries of directory runs, the byte totals sum the input
 * and output file sizes of successful conversions. The buffer belongs to
 * the library and is rewritten by the next call. */
RAVIK_API const char *ravik_stats(void);

/* Returns the error text: the message of the last failure, or "" when none
 * is recorded. Emptied by ravik_init, ravik_cleanup, every successful
 * conversion and by ravik_run once its output directory is ready. The
 * buffer belongs to the library. */
RAVIK_API const char *ravik_last_error(void);

/* Converts one file: reads input_path, recognises its format by content
 * (JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF: of an animation, a GIF
 * or a multi-page TIFF the first picture), decodes it, downscales it to the box, draws the watermark and writes
 * output_path in the configured format (automatic: by the output name's
 * extension, else the input name's). Returns 1 on success, counting the
 * conversion and both file sizes in the statistics; 0 on failure with the
 * error text set. A failure leaves an existing output file untouched (see
 * above; this also holds when input_path and output_path are the same
 * file); the output's directory must exist. An input that is not a regular
 * file (a FIFO, a device, a directory) fails with "process_file: cannot
 * read PATH" without a byte being read.
 * The picture is converted as the input asks it to be shown: an embedded
 * ICC profile (JPEG APP2, PNG iCCP, WebP ICCP; RGB, grey, or CMYK in a CMYK
 * JPEG) is converted to sRGB (relative colorimetric, black-point
 * compensation) and the EXIF orientation (JPEG APP1, PNG eXIf, WebP EXIF)
 * turns or mirrors the picture, both before the downscale, so the box
 * applies to the picture as shown. An sRGB profile changes nothing; a
 * profile that does not open or does not fit the picture, or one over
 * 4 MiB, is ignored, as is an EXIF block over 64 KiB or an orientation
 * outside 1..8: none of these fails a conversion (running out of memory
 * while applying them does, as "process_file: cannot decode PATH"). A HEIF
 * or AVIF picture is turned as its container says (its EXIF orientation is
 * not applied again) and its ICC profile or nclx colour description is
 * converted; a TIFF's Orientation tag and ICC profile are applied. The
 * output carries no metadata, so it shows the same in any viewer. */
RAVIK_API int ravik_process_file(const char *input_path, const char *output_path);

/* Converts every image file directly inside input_dir (by extension: jpg,
 * jpeg, png, bmp, webp, avif, heic, heif, gif, tif, tiff in any case;
 * names starting with "." are skipped; no recursion) into output_dir,
 * creating it with its parents when missing. Output names keep the stem and
 * take the normalised extension of the chosen format (photo.JPEG ->
 * photo.jpg, IMG_0002.HEIC -> IMG_0002.jpg, anim.gif -> anim.png). The listing is read whole
 * before the first conversion; entries are converted in byte-wise name
 * order. An entry whose output is another entry's input (in a run into its
 * own folder), or the output of an entry earlier in that order (a.JPG and
 * a.jpg both give a.jpg), fails with "run: output name already taken
 * OUTPUT" and nothing is read or written for it; converting an entry onto
 * its own input is allowed. An entry whose input or output path would
 * exceed 4095 bytes is not touched and fails with "run: path too long for
 * NAME". Each failed entry adds 1 to the failed counter; a run with both
 * successes and failures leaves "run: F of N files failed" for this run.
 * Returns 1 when at least one entry of this run was converted, else 0 with
 * the error text set: "run: NULL input_dir/output_dir", "run: cannot create
 * output dir D", "run: output dir D is not a directory", "run: cannot open
 * directory D", "run: no images found in D", or the last entry's message. */
RAVIK_API int ravik_run(const char *input_dir, const char *output_dir);

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_H */
