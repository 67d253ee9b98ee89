// ravik._core: the conversion core for Python. Every conversion runs with
// the GIL released, on the calling thread or, for runs, on the core's own
// threads; nothing here is shared between calls, so any number of Python
// threads may convert at once. The pure-Python package (ravik/__init__.py,
// ravik/dask.py) builds the public API over these functions.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravik.h"
#include "budget.h"
#include "formats/formats.h"
#include "option_names.h"
#include "options.h"
#include "pipeline.h"
#include "plan.h"
#include "text.h"
#include "watermark/watermark.h"

namespace py = pybind11;

namespace {

#define RAVIK_STR2(x) #x
#define RAVIK_STR(x) RAVIK_STR2(x)
constexpr const char* kVersion =
    RAVIK_STR(RAVIK_VERSION_MAJOR) "." RAVIK_STR(RAVIK_VERSION_MINOR) "." RAVIK_STR(RAVIK_VERSION_PATCH);

constexpr size_t kMaxWatermarkBytes = 255;
// The largest pixel count or byte count a limit may be set to, as the CLI's.
constexpr long long kMaxLimit = 1LL << 62;

// Options are checked here, before anything is read, with the CLI's ranges
// and the core's own words for colours, places and sizes.
[[noreturn]] void invalid(const std::string& text) { throw py::value_error(text); }

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

long long int_in(const char* name, py::handle v, long long lo, long long hi) {
    if (is_int(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow == 0 && x >= lo && x <= hi) return x;
    }
    invalid(std::string(name) + " must be an int from " + std::to_string(lo) + " to " + std::to_string(hi) +
            ", not " + shown(v));
}

// The UTF-8 of a str, or "" (a word no rule takes) for anything else,
// lone surrogates included.
std::string word_of(py::handle v) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(v.ptr()) ? PyUnicode_AsUTF8AndSize(v.ptr(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(utf8, static_cast<size_t>(size));
}

std::string text_of(const char* name, py::handle v) {
    if (!PyUnicode_Check(v.ptr())) invalid(std::string(name) + " must be a str, not " + shown(v));
    return word_of(v);
}

// A path as the file system sees it: os.fsencode of a str, bytes or path-like.
std::string path_of(const char* name, py::handle v) {
    py::object data;
    try {
        data = py::module_::import("os").attr("fsencode")(v);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        invalid(std::string(name) + " must be a path, not " + shown(v));
    }
    std::string path = data.cast<std::string>();
    if (path.empty() || path.find('\0') != std::string::npos)
        invalid(std::string(name) + " must be a non-empty path without NUL, not " + shown(v));
    return path;
}

void set_watermark_text(ravik::WatermarkOptions& w, py::handle v) {
    const std::string text = PyUnicode_Check(v.ptr())
                                 ? py::module_::import("os").attr("fsencode")(v).cast<std::string>()
                                 : std::string();
    if (text.empty() || text.size() > kMaxWatermarkBytes || text.find('\0') != std::string::npos)
        invalid("watermark must be a text of 1 to 255 bytes without NUL, not " + shown(v));
    w.text = text;
}

void set_watermark_size(ravik::WatermarkOptions& w, py::handle v) {
    if (is_int(v)) {
        w.size = static_cast<int>(int_in("watermark_size", v, 3, 512));
        w.size_percent = 0.0f;
        return;
    }
    const std::string word = word_of(v);
    if (!ravik::parse_watermark_size(word, w))
        invalid("watermark_size must be an int from 3 to 512 or a percentage such as '4%', not " + shown(v));
}

void set_opacity(ravik::WatermarkOptions& w, py::handle v) {
    const bool number = (PyFloat_Check(v.ptr()) || is_int(v));
    const double x = number ? PyFloat_AsDouble(v.ptr()) : std::nan("");
    if (!number || std::isnan(x) || x < 0.0 || x > 1.0)
        invalid("watermark_opacity must be a number from 0 to 1, not " + shown(v));
    w.opacity = static_cast<float>(x);
}

void set_resize(ravik::Options& o, py::handle v) {
    constexpr long long kMax = std::numeric_limits<int32_t>::max();
    if (is_int(v)) {
        o.max_width = o.max_height = static_cast<int32_t>(int_in("resize", v, 0, kMax));
        return;
    }
    if (!PyTuple_Check(v.ptr()) || PyTuple_Size(v.ptr()) != 2)
        invalid("resize must be an int or a (width, height) tuple, not " + shown(v));
    const py::tuple box = py::reinterpret_borrow<py::tuple>(v);
    o.max_width = static_cast<int32_t>(int_in("resize width", box[0], 0, kMax));
    o.max_height = static_cast<int32_t>(int_in("resize height", box[1], 0, kMax));
}

// The CLI's words for --format, from the core's one table.
void set_format(ravik::Options& o, py::handle v) {
    if (PyUnicode_Check(v.ptr()) && ravik::parse_format_name(word_of(v), o.format)) return;
    invalid("format must be " + ravik::format_names_text() + ", or None, not " + shown(v));
}

// The logo must be usable, as the CLI checks it before any work.
void set_watermark_image(ravik::WatermarkOptions& w, py::handle v) {
    w.image = path_of("watermark_image", v);
    ravik::RgbaImage logo;
    ravik::Result r;
    bool ok;
    {
        py::gil_scoped_release unlocked;
        ok = ravik::load_logo(w.image, logo, r);
    }
    if (!ok) {
        const bool unread = r.message.rfind("watermark: cannot read ", 0) == 0 && !r.reason.empty();
        invalid("watermark_image " + shown(v) + ": " + (unread ? r.reason : "not a picture ravik can read"));
    }
}

// Options from the keyword arguments of convert() and convert_dir(); None
// leaves a setting at its default. The legacy watermark tuple (text, size,
// opacity) sets the three at once.
ravik::Options make_options(const py::dict& kw) {
    ravik::Options o;
    ravik::WatermarkOptions& w = o.watermark;
    for (const auto& item : kw) {
        const std::string key = py::str(item.first);
        const py::handle v = item.second;
        if (v.is_none()) continue;
        if (key == "resize") {
            set_resize(o, v);
        } else if (key == "format") {
            set_format(o, v);
        } else if (key == "quality") {
            o.quality = static_cast<int>(int_in("quality", v, 0, 100));
        } else if (key == "watermark") {
            if (PyTuple_Check(v.ptr()) && PyTuple_Size(v.ptr()) == 3) {
                const py::tuple t = py::reinterpret_borrow<py::tuple>(v);
                set_watermark_text(w, t[0]);
                w.size = static_cast<int>(int_in("watermark size", t[1], 3, 512));
                set_opacity(w, t[2]);
            } else {
                set_watermark_text(w, v);
            }
        } else if (key == "watermark_size") {
            set_watermark_size(w, v);
        } else if (key == "watermark_opacity") {
            set_opacity(w, v);
        } else if (key == "watermark_colour") {
            if (!ravik::parse_colour(text_of("watermark_colour", v), w.colour))
                invalid("watermark_colour must be a colour name such as 'white' or 'black', or '#rrggbb', not " +
                        shown(v));
        } else if (key == "watermark_position") {
            if (!ravik::parse_gravity(text_of("watermark_position", v), w.position))
                invalid("watermark_position must be 'centre', 'north', 'north-east', 'east', 'south-east', "
                        "'south', 'south-west', 'west' or 'north-west', not " + shown(v));
        } else if (key == "watermark_image") {
            set_watermark_image(w, v);
        } else if (key == "fit") {
            if (!ravik::parse_fit(text_of("fit", v), o.fit))
                invalid("fit must be 'inside', 'cover' or 'fill', not " + shown(v));
        } else if (key == "gravity") {
            if (!ravik::parse_gravity(text_of("gravity", v), o.gravity))
                invalid("gravity must be 'centre', 'north', 'north-east', 'east', 'south-east', 'south', "
                        "'south-west', 'west' or 'north-west', not " + shown(v));
        } else if (key == "filter") {
            if (!ravik::parse_filter(text_of("filter", v), o.filter))
                invalid("filter must be 'mitchell', 'catmull-rom', 'lanczos3', 'bilinear' or 'box', not " +
                        shown(v));
        } else if (key == "keep_metadata" || key == "keep_gps" || key == "fast") {
            if (!PyBool_Check(v.ptr())) invalid(key + " must be True or False, not " + shown(v));
            bool& flag = key == "keep_metadata" ? o.keep_metadata : key == "keep_gps" ? o.keep_gps : o.fast;
            flag = v.ptr() == Py_True;
        } else if (key == "background") {
            if (!ravik::parse_colour(text_of("background", v), o.background))
                invalid("background must be a colour name such as 'white' or 'black', or '#rrggbb', not " +
                        shown(v));
        } else if (key == "name") {
            std::string why;
            o.name_template = word_of(v);
            if (!PyUnicode_Check(v.ptr()) || !ravik::valid_name_template(o.name_template, why))
                invalid("name must be a template such as 'tn_%s.%e' (" + (why.empty() ? "not a str" : why) +
                        "), not " + shown(v));
        } else if (key == "png_level") {
            o.png_level = static_cast<int>(int_in("png_level", v, 0, 9));
        } else if (key == "max_pixels") {
            o.limits.max_pixels = static_cast<uint64_t>(int_in("max_pixels", v, 1, kMaxLimit));
        } else if (key == "max_memory") {
            if (PyUnicode_Check(v.ptr())) {
                if (!ravik::parse_byte_count(word_of(v).c_str(), o.limits.max_memory))
                    invalid("max_memory must be a size such as '2G', '512M' or 3000000000, not " + shown(v));
            } else {
                o.limits.max_memory = static_cast<uint64_t>(int_in("max_memory", v, 1, kMaxLimit));
            }
        } else {
            throw py::type_error("unexpected keyword argument '" + key + "'");
        }
    }
    if (!w.enabled()) w = ravik::WatermarkOptions();
    std::string why;
    if (!ravik::template_names_writable(o, why))
        invalid("name " + shown(kw["name"]) + " cannot be used without a format (" + why + ")");
    return o;
}

// (ok, message, reason, input bytes, output bytes, width, height, format):
// texts as bytes, since they hold paths; the message with its reason, as
// the CLI prints it.
py::tuple outcome(const ravik::Result& r) {
    const char* format = r.ok ? ravik::format_word(r.format) : nullptr;
    return py::make_tuple(r.ok, py::bytes(ravik::describe(r)), py::bytes(r.reason), r.input_bytes, r.ok ? r.output_bytes : 0,
                          r.ok ? r.width : 0, r.ok ? r.height : 0,
                          format ? py::object(py::str(format)) : py::object(py::none()));
}

// Entries cross into Python as (name, input, output, state, message,
// reason) of bytes (state: 0 convert, 1 output name taken, 2 path too long,
// 3 a folder that cannot be listed), so that they pickle as they are for
// Dask workers.
py::tuple entry_tuple(const ravik::PlanEntry& e) {
    return py::make_tuple(py::bytes(e.name), py::bytes(e.input_path), py::bytes(e.output_path),
                          static_cast<int>(e.state), py::bytes(e.message), py::bytes(e.reason));
}

ravik::PlanEntry entry_of(py::handle h) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(h);
    ravik::PlanEntry e;
    e.name = t[0].cast<std::string>();
    e.input_path = t[1].cast<std::string>();
    e.output_path = t[2].cast<std::string>();
    const int state = t[3].cast<int>();
    if (t.size() != 6 || state < 0 || state > static_cast<int>(ravik::EntryState::kUnreadable))
        invalid("not a plan entry: " + shown(h));
    e.state = static_cast<ravik::EntryState>(state);
    e.message = t[4].cast<std::string>();
    e.reason = t[5].cast<std::string>();
    return e;
}

// The convert() calls of this process converting at once (threads of
// its own, a Dask worker's): they share the CPUs out among them.
std::atomic<int> s_converting{0};

struct Converting {
    const int at_once = s_converting.fetch_add(1) + 1;  // this call included
    ~Converting() { s_converting.fetch_sub(1); }
};

// convert(options, source, data, destination): source a path (bytes) or,
// with data true, the picture's bytes; destination a path or None for the
// encoded bytes. Returns (outcome, bytes or None).
py::tuple convert(const ravik::Options& options, py::object source, bool data, py::object destination) {
    std::string input_path;
    py::buffer_info view;
    if (data) {
        view = py::buffer(source).request();
        if (view.ndim > 1 || (view.ndim == 1 && view.strides[0] != view.itemsize))
            invalid("src must be a path or contiguous bytes");
    } else {
        input_path = source.cast<std::string>();
    }
    const bool to_buffer = destination.is_none();
    const std::string output_path = to_buffer ? std::string() : destination.cast<std::string>();
    // As the CLI refuses it: a name whose extension ravik does not write
    // would get the input's format under a name that says another.
    if (!to_buffer && options.format == ravik::kFormatNone && ravik::has_unwritable_extension(output_path.c_str()))
        invalid("cannot write this extension (ravik writes " + ravik::written_extensions_text() +
                "; format= chooses the format for any name): " +
                shown(py::module_::import("os").attr("fsdecode")(destination)));
    std::vector<uint8_t> encoded;
    ravik::Result r;
    {
        py::gil_scoped_release unlocked;
        const ravik::Source src =
            data ? ravik::Source::memory(static_cast<const uint8_t*>(view.ptr),
                                         static_cast<size_t>(view.size * view.itemsize))
                 : ravik::Source::file(input_path);
        const ravik::Destination dst =
            to_buffer ? ravik::Destination::buffer(&encoded) : ravik::Destination::file(output_path);
        const Converting converting;
        ravik::Options shared = options;
        if (shared.threads == 0) shared.threads = ravik::codec_threads(converting.at_once);
        r = ravik::convert(shared, src, dst);
    }
    py::object bytes = py::none();
    if (to_buffer && r.ok) bytes = py::bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    return py::make_tuple(outcome(r), bytes);
}

// plan_folder(input_dir, output_dir, options, recursive, update, shard_index,
// shard_count, in_place): the output folder made ready, then the entries
// (of the whole tree when recursive; without those whose output is up to
// date when update); (error, entries, up to date, skipped) with error None
// or the text the run cannot start with, and skipped the tool's line on
// what the run skipped (empty when nothing); only shard k of n when
// shard_count is above 1. A run that would write over its own pictures
// cannot start unless in_place: its error is then (message, reason).
py::tuple plan_folder(const std::string& input_dir, const std::string& output_dir, const ravik::Options& options,
                      bool recursive, bool update, int shard_index, int shard_count, bool in_place) {
    std::string error;
    bool replaces = false;
    std::vector<ravik::PlanEntry> entries;
    std::vector<ravik::Skipped> skipped;
    size_t up_to_date = 0;
    {
        py::gil_scoped_release unlocked;
        if (ravik::prepare_output_dir(output_dir, error) &&
            (recursive ? ravik::plan_tree(input_dir, output_dir, options, entries, error, &skipped)
                       : ravik::plan_folder(input_dir, output_dir, options, entries, error, &skipped))) {
            if (entries.empty()) error = ravik::no_images_message(input_dir);
            if (error.empty() && !in_place) replaces = ravik::replaces_inputs(input_dir, output_dir, entries, error);
            // The shard is cut before --update drops entries, as the tool cuts it.
            entries = ravik::take_shard(std::move(entries), shard_index, shard_count);
            if (error.empty() && update) up_to_date = ravik::drop_up_to_date(entries, &skipped);
        }
    }
    // What the tool says it skipped, for the Dask command.
    const py::bytes said(ravik::skipped_summary(skipped));
    py::list out;
    if (replaces)
        return py::make_tuple(py::make_tuple(py::bytes(error), py::bytes("in_place=True converts into the input folder")),
                              out, 0, said);
    if (!error.empty()) return py::make_tuple(py::bytes(error), out, 0, said);
    for (const ravik::PlanEntry& e : entries) out.append(entry_tuple(e));
    return py::make_tuple(py::none(), out, up_to_date, said);
}

// A progress callback's exception, kept (with the GIL) until the run's
// threads are joined, then raised in the caller's thread.
struct ProgressFailed {};

// run_plan(entries, options, jobs, done): converts the entries on jobs
// threads, calling done(index, outcome) as each finishes (one call at a
// time, with the GIL); returns the outcomes in the entries' order. An
// exception raised by done, or by a signal handler (Ctrl-C), stops handing
// out entries and is raised here once those in flight have finished:
// signals are handled whenever the calling thread, which converts too,
// finishes an entry.
py::list run_plan(const py::list& items, const ravik::Options& options, int jobs, py::object done) {
    std::vector<ravik::PlanEntry> entries;
    entries.reserve(items.size());
    for (const py::handle h : items) entries.push_back(entry_of(h));
    std::unique_ptr<py::error_already_set> failure;
    const auto report = [&](size_t index, const ravik::Result& r) {
        py::gil_scoped_acquire locked;
        try {
            if (!done.is_none()) done(index, outcome(r));
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            failure = std::make_unique<py::error_already_set>(std::move(e));
            throw ProgressFailed();
        }
    };
    std::vector<ravik::Result> results;
    bool stopped = false;
    {
        py::gil_scoped_release unlocked;
        try {
            results = ravik::run_plan(entries, options, jobs < 1 ? 1 : jobs, report);
        } catch (const ProgressFailed&) {
            stopped = true;
        }
    }
    if (stopped) throw std::move(*failure);
    py::list out;
    for (const ravik::Result& r : results) out.append(outcome(r));
    return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The ravik conversion core; use the package ravik, not this module.";
    m.attr("__version__") = kVersion;
    m.attr("MAX_PATH_BYTES") = ravik::kPathBufferSize - 1;
    py::class_<ravik::Options>(m, "Options", "Checked settings of a conversion (see ravik.convert).");
    m.def("options", [](py::kwargs kw) { return make_options(kw); },
          "Checked Options from keyword arguments; ValueError or TypeError for an invalid one.");
    m.def("convert", &convert, py::arg("options"), py::arg("source"), py::arg("data"), py::arg("destination"));
    m.def("plan_folder", [](py::bytes in, py::bytes out, const ravik::Options& o, bool recursive, bool update,
                            int shard_index, int shard_count, bool in_place) {
        return plan_folder(in.cast<std::string>(), out.cast<std::string>(), o, recursive, update, shard_index,
                           shard_count, in_place);
    }, py::arg("input_dir"), py::arg("output_dir"), py::arg("options"), py::arg("recursive") = false,
          py::arg("update") = false, py::arg("shard_index") = 1, py::arg("shard_count") = 1,
          py::arg("in_place") = false);
    m.def("run_plan", &run_plan, py::arg("entries"), py::arg("options"), py::arg("jobs") = 1,
          py::arg("done") = py::none());
    m.def("format_names", &ravik::format_names_text, "The words of the format option, as the tool lists them.");
    m.def("is_format_name", [](const std::string& word) {
        ravik::FormatCode code;
        return ravik::parse_format_name(word, code);
    });
    m.def("escape", [](py::bytes text) { return py::bytes(ravik::escape_control(text.cast<std::string>())); },
          "The bytes of a name made safe to print, as the CLI prints names.");
    m.def("keep_freed_buffers", [] {
        // glibc returns freed blocks above these sizes to the system at once;
        // a worker converting picture after picture keeps them instead.
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    });
    m.def("failed_summary", [](int failed, int entries) {
        ravik::RunTally tally;
        tally.entries = entries;
        tally.failed = failed;
        return ravik::failed_summary(tally);
    });
    m.def("format_stats", [](int processed, int failed, uint64_t in, uint64_t out) {
        char buf[192];
        ravik::format_stats(buf, sizeof buf, processed, failed, in, out);
        return std::string(buf);
    });
}
