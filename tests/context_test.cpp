// Settings, lifecycle, error text and statistics of the process-wide context.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "capi/context.h"
#include "ravik.h"

using ravik::s_ctx;

namespace {

// The comparisons against this are exact, so key order and the absence of spaces are part of what
// the tests pin down.
const char* const kZeroStats = "{\"processed\":0,\"failed\":0,\"total_input_bytes\":0,\"total_output_bytes\":0}";

// Reads the context's fields directly, so a wrong field is reported by itself. The EXPECT checks
// don't stop at the first mismatch, and SCOPED_TRACE in the caller tells which case it came from.
void expect_defaults() {
    EXPECT_EQ(s_ctx.resize_enabled, 0);
    EXPECT_EQ(s_ctx.max_width, 0);
    EXPECT_EQ(s_ctx.max_height, 0);
    EXPECT_EQ(s_ctx.format, -1);
    EXPECT_EQ(s_ctx.quality, 90);
    EXPECT_EQ(s_ctx.watermark_enabled, 0);
    EXPECT_STREQ(s_ctx.watermark_text, "");
    EXPECT_EQ(s_ctx.watermark_size, 0);
    EXPECT_EQ(s_ctx.watermark_opacity, 0.0f);
    EXPECT_EQ(s_ctx.strip_metadata, 1);
    EXPECT_EQ(s_ctx.processed, 0);
    EXPECT_EQ(s_ctx.failed, 0);
    EXPECT_EQ(s_ctx.total_input_bytes, 0u);
    EXPECT_EQ(s_ctx.total_output_bytes, 0u);
}

// Changes every setting and counter away from its default.
void disturb_everything() {
    // Every value here must differ from its default in expect_defaults(); a field set to its
    // default would let a lifecycle call that skips it pass unnoticed.
    ravik_set_resize(640, 480);
    ravik_set_format(2);
    ravik_set_quality(10);
    ravik_set_watermark("mark", 40, 0.5f);
    ravik_set_strip_metadata(0);
    // The counters are written straight into the context, because setters don't move them and a
    // failed direct conversion counts nothing.
    s_ctx.processed = 3;
    s_ctx.failed = 2;
    s_ctx.total_input_bytes = 1000;
    s_ctx.total_output_bytes = 500;
}

// Leaves a failure message in the error text.
std::string fail_a_conversion() {
    // The input's directory doesn't exist, so the call stops at reading. EXPECT is needed here:
    // ASSERT returns without a value and would not compile in a function returning std::string.
    EXPECT_EQ(ravik_process_file("/nonexistent/in.png", "/nonexistent/out.png"), 0);
    return "process_file: cannot read /nonexistent/in.png";
}

}  // namespace

TEST(Context, DefaultsAfterInit) {
    ravik_init();
    EXPECT_STREQ(ravik_stats(), kZeroStats);
    EXPECT_STREQ(ravik_last_error(), "");
    expect_defaults();
}

// init and cleanup restore the defaults and empty the error text; reset
// restores the defaults but keeps the message readable.
TEST(Context, LifecycleRestoresDefaults) {
    struct Case {
        const char* name;
        std::function<void()> call;
        bool keeps_error;
    };
    const Case cases[] = {
        {"init", [] { EXPECT_EQ(ravik_init(), 1); }, false},
        {"cleanup", [] { ravik_cleanup(); }, false},
        {"reset", [] { ravik_reset(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from defaults and an empty error text, so nothing carries over from the
        // previous lifecycle call.
        ravik_init();
        // The failure comes before the settings change, so the message must also survive the
        // setters, as SettersLeaveErrorText checks separately.
        const std::string message = fail_a_conversion();
        disturb_everything();
        c.call();
        expect_defaults();
        EXPECT_STREQ(ravik_stats(), kZeroStats);
        // The right-hand side is a std::string, so the text is compared rather than the pointers.
        EXPECT_EQ(ravik_last_error(), c.keeps_error ? message : std::string());
    }
}

TEST(Context, ResizeRules) {
    struct Step {
        int w, h;
        int enabled, max_w, max_h;  // context afterwards
    };
    const Step steps[] = {
        {800, 600, 1, 800, 600},
        {0, 0, 0, 800, 600},    // 0 by 0 disables and keeps the bounds
        {0, 300, 1, 0, 300},    // only the height bounded
        {-1, 500, 1, 0, 300},   // a negative argument changes nothing
        {500, -1, 1, 0, 300},
        {200, 0, 1, 200, 0},
        {0, 0, 0, 200, 0},
        {-5, -5, 0, 200, 0},
    };
    // Initialised once, outside the loop: the steps build on each other and their order matters.
    // The first 0 by 0 step expects 800 by 600 only because the step before it stored those
    // bounds.
    ravik_init();
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        ravik_set_resize(s.w, s.h);
        EXPECT_EQ(s_ctx.resize_enabled, s.enabled);
        EXPECT_EQ(s_ctx.max_width, s.max_w);
        EXPECT_EQ(s_ctx.max_height, s.max_h);
    }
}

// Each setter applied in turn; the stored value after every call.
TEST(Context, ValueSetters) {
    struct Step {
        const char* name;
        void (*set)(int);
        int value;
        // Points into the process-wide context, so the loop reads the value as it is after the
        // call, not as it was when the table was built.
        const int32_t* field;
        int expected;
    };
    // Order matters here too. Quality 101 appears twice: at first the default 90 remains, later
    // the 100 accepted just before, which shows that a rejected value keeps the current setting
    // instead of restoring the default or clamping. For strip_metadata, any nonzero argument
    // tried, 7 or -3, is stored as 1.
    const Step steps[] = {
        {"quality", ravik_set_quality, 101, &s_ctx.quality, 90},
        {"quality", ravik_set_quality, -5, &s_ctx.quality, 90},
        {"quality", ravik_set_quality, 0, &s_ctx.quality, 0},
        {"quality", ravik_set_quality, 100, &s_ctx.quality, 100},
        {"quality", ravik_set_quality, 101, &s_ctx.quality, 100},
        {"format", ravik_set_format, 0, &s_ctx.format, 0},
        {"format", ravik_set_format, 4, &s_ctx.format, 0},
        {"format", ravik_set_format, -2, &s_ctx.format, 0},
        {"format", ravik_set_format, 3, &s_ctx.format, 3},
        {"format", ravik_set_format, 2, &s_ctx.format, 2},
        {"format", ravik_set_format, 1, &s_ctx.format, 1},
        {"format", ravik_set_format, -1, &s_ctx.format, -1},
        {"strip_metadata", ravik_set_strip_metadata, 0, &s_ctx.strip_metadata, 0},
        {"strip_metadata", ravik_set_strip_metadata, 7, &s_ctx.strip_metadata, 1},
        {"strip_metadata", ravik_set_strip_metadata, 0, &s_ctx.strip_metadata, 0},
        {"strip_metadata", ravik_set_strip_metadata, -3, &s_ctx.strip_metadata, 1},
    };
    ravik_init();
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.name) + " " + std::to_string(s.value));
        s.set(s.value);
        EXPECT_EQ(*s.field, s.expected);
    }
}

TEST(Context, WatermarkAccepted) {
    // Must outlive the table, whose entries point into its buffer. Starting at offset 45 leaves
    // 300 - 45 = 255 bytes, the longest text stored whole.
    const std::string long_text(300, 'w');
    struct Case {
        const char* name;
        const char* text;
        int size;
        float opacity;
        std::string stored;
    };
    const Case cases[] = {
        {"smallest size, opacity 0", "a", 3, 0.0f, "a"},
        {"largest size, opacity 1", "(c) ravik", 512, 1.0f, "(c) ravik"},
        {"300 bytes cut to 255", long_text.c_str(), 20, 0.5f, std::string(255, 'w')},
        {"exactly 255 bytes", long_text.c_str() + 45, 20, 0.5f, std::string(255, 'w')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ravik_init();
        ravik_set_watermark(c.text, c.size, c.opacity);
        EXPECT_EQ(s_ctx.watermark_enabled, 1);
        EXPECT_EQ(std::string(s_ctx.watermark_text), c.stored);
        EXPECT_EQ(s_ctx.watermark_size, c.size);
        // Exact float comparison works because the opacity is expected back unchanged, without
        // arithmetic.
        EXPECT_EQ(s_ctx.watermark_opacity, c.opacity);
    }
}

// A rejected call changes nothing: an enabled watermark stays as it was, a
// disabled one stays off.
TEST(Context, WatermarkRejected) {
    struct Case {
        const char* name;
        const char* text;
        int size;
        float opacity;
    };
    // Each row has a single bad argument, so a rejection can only come from that one. Sizes 2 and
    // 513 lie just outside the accepted 3 to 512. NaN needs its own row because it compares false
    // with everything, so a test for below 0 or above 1 would not catch it.
    const Case cases[] = {
        {"empty text", "", 20, 0.5f},
        {"NULL text", nullptr, 20, 0.5f},
        {"size 2", "x", 2, 0.5f},
        {"size 513", "x", 513, 0.5f},
        {"opacity 1.5", "x", 20, 1.5f},
        {"opacity -0.01", "x", 20, -0.01f},
        {"opacity infinite", "x", 20, std::numeric_limits<float>::infinity()},
        {"opacity NaN", "x", 20, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ravik_init();
        ravik_set_watermark(c.text, c.size, c.opacity);
        EXPECT_EQ(s_ctx.watermark_enabled, 0);
        EXPECT_STREQ(s_ctx.watermark_text, "");

        // Text, size and opacity all differ from those in the rejected rows, so a call that stored
        // some arguments before refusing another would show up below.
        ravik_set_watermark("kept", 40, 0.25f);
        ravik_set_watermark(c.text, c.size, c.opacity);
        EXPECT_EQ(s_ctx.watermark_enabled, 1);
        EXPECT_STREQ(s_ctx.watermark_text, "kept");
        EXPECT_EQ(s_ctx.watermark_size, 40);
        EXPECT_EQ(s_ctx.watermark_opacity, 0.25f);
    }
}

TEST(Context, SettersLeaveErrorText) {
    ravik_init();
    // Each setter that can refuse a value is then called with both a rejected and an accepted one,
    // since either path could touch the message.
    const std::string message = fail_a_conversion();
    ravik_set_resize(-1, 5);
    ravik_set_resize(10, 10);
    ravik_set_format(7);
    ravik_set_format(1);
    ravik_set_quality(500);
    ravik_set_quality(50);
    ravik_set_watermark("", 1, 9.0f);
    ravik_set_watermark("ok", 10, 1.0f);
    ravik_set_strip_metadata(0);
    ravik_stats();
    EXPECT_EQ(ravik_last_error(), message);
}

// The full message has 26 characters of prefix and 13 + 600 + 4 of path, 643 in all. The cut keeps
// the beginning, so the text ends inside the run of p.
TEST(Context, LongErrorTextIsCutAt511) {
    ravik_init();
    const std::string path = "/nonexistent/" + std::string(600, 'p') + ".png";
    EXPECT_EQ(ravik_process_file(path.c_str(), "out.png"), 0);
    const std::string full = "process_file: cannot read " + path;
    EXPECT_EQ(std::strlen(ravik_last_error()), 511u);
    EXPECT_EQ(ravik_last_error(), full.substr(0, 511));
}

TEST(Context, StatsText) {
    ravik_init();
    s_ctx.processed = 12;
    s_ctx.failed = 3;
    s_ctx.total_input_bytes = 5000000000ULL;  // beyond 32 bits
    s_ctx.total_output_bytes = 42;
    EXPECT_STREQ(ravik_stats(),
                 "{\"processed\":12,\"failed\":3,\"total_input_bytes\":5000000000,\"total_output_bytes\":42}");

    // The longest possible text, 129 characters, is not truncated.
    s_ctx.processed = std::numeric_limits<int32_t>::min();
    // The minimum takes 11 characters with its sign, one more than the maximum. Two of these, two
    // 20-digit totals and 67 fixed characters make 129.
    s_ctx.failed = std::numeric_limits<int32_t>::min();
    s_ctx.total_input_bytes = std::numeric_limits<uint64_t>::max();
    s_ctx.total_output_bytes = std::numeric_limits<uint64_t>::max();
    const std::string longest =
        "{\"processed\":-2147483648,\"failed\":-2147483648,\"total_input_bytes\":18446744073709551615,"
        "\"total_output_bytes\":18446744073709551615}";
    // Checks the expected literal itself, so a typing slip there is not mistaken for a truncated
    // result.
    EXPECT_EQ(longest.size(), 129u);
    EXPECT_EQ(ravik_stats(), longest);
    // The context outlives the test, so the extreme counters are cleared here.
    ravik_init();
}
