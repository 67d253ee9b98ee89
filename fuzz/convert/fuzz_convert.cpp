// The whole conversion through ravik_process_file, from arbitrary bytes.
//
// Input layout: a 7-byte header, the watermark text, then the file.
//   0  bits 0-2: output (0-3 automatic mode into out.jpg/.png/.bmp/.webp,
//      4 automatic into "out", which falls back to the input's extension,
//      5-7 selector 0-2); bits 3-7 mod 5: input name (in, in.jpg, in.png,
//      in.bmp, in.webp)
//  1, 2  downscale box width, height (both 0: no downscale)
//  3  quality mod 101
//  4  watermark size / 2 (0: no watermark)
//  5  watermark opacity * 255
//  6  watermark text length mod 17, the text follows
//
// Files whose header claims more than a megapixel (but no more than the
// decoders are ever asked for) are skipped: they are valid work for the
// library, only slow, and would starve the search. Larger claims still run,
// since the library must refuse them before decoding. RAVIK_FUZZ_ALL_SIZES=1
// in the environment runs every claim (for hunting large allocations with
// -malloc_limit_mb; expect slow units then).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/formats.h"
#include "ravik.h"

namespace {

std::string s_dir;
bool s_all_sizes = false;

const char* const kInputNames[] = {"in", "in.jpg", "in.png", "in.bmp", "in.webp"};
const char* const kAutoOutputs[] = {"out.jpg", "out.png", "out.bmp", "out.webp", "out"};

void remove_dir() {
    for (const char* n : kInputNames) std::remove((s_dir + "/" + n).c_str());
    for (const char* n : kAutoOutputs) std::remove((s_dir + "/" + n).c_str());
    rmdir(s_dir.c_str());
}

bool write_whole(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string templ = std::string(base ? base : "/tmp") + "/ravik-fuzz-XXXXXX";
    if (!mkdtemp(&templ[0])) std::abort();
    s_dir = templ;
    std::atexit(remove_dir);
    const char* all = std::getenv("RAVIK_FUZZ_ALL_SIZES");
    s_all_sizes = all && std::strcmp(all, "1") == 0;
    ravik_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 7;
    if (size < kHeader) return 0;
    const size_t text_len = data[6] % 17;
    if (size < kHeader + text_len) return 0;
    const std::string text(reinterpret_cast<const char*>(data + kHeader), text_len);
    const uint8_t* file = data + kHeader + text_len;
    const size_t file_size = size - kHeader - text_len;
    constexpr uint64_t kSlowPixels = uint64_t{1} << 20;
    ravik::HeaderFacts facts;
    if (!s_all_sizes && ravik::read_header_facts(file, file_size, facts) && facts.pixels() > kSlowPixels &&
        facts.pixels() <= ravik::kMaxDecodePixels)
        return 0;

    ravik_reset();
    const int output = data[0] & 7;
    const std::string input_path = s_dir + "/" + kInputNames[(data[0] >> 3) % 5];
    const std::string output_path = s_dir + "/" + (output <= 4 ? kAutoOutputs[output] : "out");
    ravik_set_format(output <= 4 ? -1 : output - 5);
    ravik_set_resize(data[1], data[2]);
    ravik_set_quality(data[3] % 101);
    if (data[4] != 0) ravik_set_watermark(text.c_str(), data[4] * 2, data[5] / 255.0f);

    if (!write_whole(input_path, file, file_size)) std::abort();
    const int ok = ravik_process_file(input_path.c_str(), output_path.c_str());
    // Every call ends either with a result and no message, or with no
    // result and one message.
    if (ok != 0 && ok != 1) std::abort();
    if ((ravik_last_error()[0] == '\0') != (ok == 1)) std::abort();
    std::remove(input_path.c_str());
    std::remove(output_path.c_str());
    return 0;
}
