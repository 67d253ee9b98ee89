#include <gtest/gtest.h>

#include "ravik.h"

TEST(Context, DefaultsAfterInit) {
    ravik_init();
    EXPECT_STREQ(ravik_stats(), "{\"processed\":0,\"failed\":0,\"total_input_bytes\":0,\"total_output_bytes\":0}");
    EXPECT_STREQ(ravik_last_error(), "");
}
