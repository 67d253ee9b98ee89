// ravik_process_file and ravik_run: the context's settings handed to the
// core, its outcome kept in the context's counters and error text.
#include <string>
#include <vector>

#include "capi/context.h"
#include "pipeline/pipeline.h"
#include "plan/plan.h"
#include "ravik.h"

namespace ravik {

namespace {

// Counts a finished conversion in the context as the C interface reports
// it: a success empties the error text, a failure leaves its message.
void account(const Result& r) {
    if (r.ok) {
        record_conversion(r.input_bytes, r.output_bytes);
        clear_err();
    } else {
        set_err("%s", r.message.c_str());
    }
}

int run_folder(const char* input_dir, const char* output_dir) {
    std::string error;
    if (!prepare_output_dir(output_dir, error)) {
        set_err("%s", error.c_str());
        return 0;
    }
    clear_err();
    const Options options = context_options(s_ctx);
    std::vector<PlanEntry> entries;
    if (!plan_folder(input_dir, output_dir, options, entries, error)) {
        set_err("%s", error.c_str());
        return 0;
    }
    if (entries.empty()) {
        set_err("%s", no_images_message(input_dir).c_str());
        return 0;
    }
    RunTally tally;
    run_plan(entries, options, 1, [&tally](size_t, const Result& r) {
        account(r);
        tally.count(r.ok);
        if (!r.ok) s_ctx.failed += 1;
    });
    if (tally.has_summary()) set_err("%s", failed_summary(tally).c_str());
    return tally.converted() > 0 ? 1 : 0;
}

}  // namespace

}  // namespace ravik

extern "C" int ravik_process_file(const char* input_path, const char* output_path) {
    using namespace ravik;
    if (!input_path || !output_path) {
        set_err("process_file: NULL input/output");
        return 0;
    }
    try {
        const Result r = convert(context_options(s_ctx), Source::file(input_path), Destination::file(output_path));
        account(r);
        return r.ok ? 1 : 0;
    } catch (...) {
        set_err("process_file: cannot read %s", input_path);
        return 0;
    }
}

extern "C" int ravik_run(const char* input_dir, const char* output_dir) {
    using namespace ravik;
    if (!input_dir || !output_dir) {
        set_err("run: NULL input_dir/output_dir");
        return 0;
    }
    try {
        return run_folder(input_dir, output_dir);
    } catch (...) {
        set_err("run: out of memory");
        return 0;
    }
}
