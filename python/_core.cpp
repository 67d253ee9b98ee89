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
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravik.h"
#include "formats/formats.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "plan/plan.h"
#include "pool.h"
#include "settings/settings.h"
#include "text.h"
#include "watermark/watermark.h"

namespace py = pybind11;

namespace {

#define RAVIK_STR2(x) #x
#define RAVIK_STR(x) RAVIK_STR2(x)
constexpr const char* kVersion =
    RAVIK_STR(RAVIK_VERSION_MAJOR) "." RAVIK_STR(RAVIK_VERSION_MINOR) "." RAVIK_STR(RAVIK_VERSION_PATCH);

// Options are applied through the core's table (settings.h), which has
// the tool's rules and words: ValueError (OptionError) names the keyword,
// what it takes and the value, "quality must be an integer from 0 to 100,
// not 101", before anything is read.

// Raises OptionError, a ValueError that also carries the option's long
// name and the reason (or "") for the Dask command, which says it in the
// tool's words; and, for a refusal the tool words otherwise than as an
// invalid value (a font that cannot be used), the tool's message (.said,
// else None).
[[noreturn]] void refuse(const ravik::OptionSpec& spec, const std::string& message, const std::string& why,
                         const std::string& said = std::string()) {
    const py::object type = py::module_::import("ravik._core").attr("OptionError");
    const py::object error = type(message);
    error.attr("option") = spec.name;
    error.attr("why") = why;
    error.attr("said") = said.empty() ? py::object(py::none()) : py::object(py::bytes(said));
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

[[noreturn]] void invalid(const std::string& text) { throw py::value_error(text); }

bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// An int's value, clamped to long long's range: beyond every option's.
long long int_of(py::handle v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : x;
}

std::string fsencoded(py::handle v) { return py::module_::import("os").attr("fsencode")(v).cast<std::string>(); }

// A Python value as the table takes it: True or False a flag, an int an
// integer, a float a number, a str its bytes as os.fsencode makes them
// (the tool's arguments are bytes), a pair of ints a pair, any path-like
// object for a path; anything else no option takes. True for an option
// whose value may be left out is that value.
ravik::OptionValue value_of(const ravik::OptionSpec& spec, py::handle v) {
    using T = ravik::OptionValue::Type;
    using K = ravik::OptionKind;
    ravik::OptionValue out;
    if (spec.implied && v.ptr() == Py_True) return ravik::option_text_value(spec, nullptr);
    // A list of sizes or formats: a list or tuple, each item as the single
    // option takes it ((800, 0) a box).
    if ((spec.kind == K::kBoxes || spec.kind == K::kWords) && (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))) {
        ravik::OptionSpec item = spec;
        item.kind = spec.kind == K::kBoxes ? K::kBox : K::kWord;
        out.type = T::kList;
        for (const py::handle x : py::reinterpret_borrow<py::sequence>(v)) out.items.push_back(value_of(item, x));
        return out;
    }
    if (PyBool_Check(v.ptr())) {
        out.type = T::kFlag;
        out.flag = v.ptr() == Py_True;
    } else if (PyLong_Check(v.ptr())) {
        out.type = T::kInteger;
        out.first = int_of(v);
    } else if (PyFloat_Check(v.ptr())) {
        out.type = T::kNumber;
        out.number = PyFloat_AsDouble(v.ptr());
    } else if (spec.kind == ravik::OptionKind::kPath || PyUnicode_Check(v.ptr())) {
        try {
            out.text = fsencoded(v);
            out.type = T::kText;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_UnicodeError)) throw;
        }
    } else if (PyTuple_Check(v.ptr()) && PyTuple_Size(v.ptr()) == 2) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(v);
        if (is_int(pair[0]) && is_int(pair[1])) {
            out.type = T::kPair;
            out.first = int_of(pair[0]);
            out.second = int_of(pair[1]);
        }
    } else if (PyTuple_Check(v.ptr()) && PyTuple_Size(v.ptr()) == 4) {
        const py::tuple quad = py::reinterpret_borrow<py::tuple>(v);
        if (is_int(quad[0]) && is_int(quad[1]) && is_int(quad[2]) && is_int(quad[3])) {
            out.type = T::kQuad;
            out.first = int_of(quad[0]);
            out.second = int_of(quad[1]);
            out.third = int_of(quad[2]);
            out.fourth = int_of(quad[3]);
        }
    }
    return out;
}

// The table's value back as the Python value that gives it.
py::object python_value(const ravik::OptionValue& v) {
    using T = ravik::OptionValue::Type;
    switch (v.type) {
        case T::kFlag: return py::bool_(v.flag);
        case T::kInteger: return py::int_(v.first);
        case T::kNumber: return py::float_(v.number);
        case T::kText: return py::module_::import("os").attr("fsdecode")(py::bytes(v.text));
        case T::kPair: return py::make_tuple(v.first, v.second);
        case T::kList: {
            py::list items;
            for (const ravik::OptionValue& item : v.items) items.append(python_value(item));
            return std::move(items);
        }
        case T::kQuad: return py::make_tuple(v.first, v.second, v.third, v.fourth);
        case T::kOther: break;
    }
    return py::none();
}

void apply_value(const ravik::OptionSpec& spec, const ravik::OptionValue& value, py::handle v, ravik::Settings& s) {
    std::string why;
    if (!ravik::apply_option(spec, value, s, why))
        refuse(spec, ravik::keyword_message(spec, shown(v), value, why), why);
}

// The option of a keyword that a call takes: a conversion's option, or
// with `run` a run's; TypeError for any other, as for any unknown keyword.
const ravik::OptionSpec& keyword_option(const std::string& key, bool run) {
    const ravik::OptionSpec* spec = ravik::find_keyword(key);
    if (!spec || spec->run != run || (spec->faces & ravik::kFacePython) == 0)
        throw py::type_error("unexpected keyword argument '" + key + "'");
    return *spec;
}

// The logo decoded once for the call, under its limits, as the CLI does
// before any work: it must be usable.
void load_watermark_image(ravik::Options& o, py::handle v) {
    ravik::Result r;
    bool ok;
    {
        py::gil_scoped_release unlocked;
        ok = ravik::load_logo(o, r);
    }
    if (!ok) {
        const bool unread = r.message.rfind("watermark: cannot read ", 0) == 0;
        const bool limited = r.reason.find(" limit") != std::string::npos;
        const std::string why = (unread || limited) && !r.reason.empty() ? r.reason : "not a picture ravik can read";
        refuse(*ravik::find_option("watermark-image"), "watermark_image " + shown(v) + ": " + why, why);
    }
}

// The font opened once for the call, after the logo, as the CLI does: it
// must be usable. The message is the tool's: "watermark: cannot use font
// FILE: REASON".
void load_watermark_font(ravik::Options& o) {
    ravik::Result r;
    bool ok;
    {
        py::gil_scoped_release unlocked;
        ok = ravik::load_font(o, r);
    }
    if (!ok) {
        const std::string text = ravik::describe(r);
        refuse(*ravik::find_option("watermark-font"), text, r.reason, text);
    }
}

// Options from the keyword arguments of convert() and convert_dir(); None
// leaves a setting at its default. The legacy watermark tuple (text, size,
// opacity) sets the three at once, the size in pixels.
ravik::Options make_options(const py::dict& kw) {
    ravik::Settings s;
    for (const auto& item : kw) {
        const std::string key = py::str(item.first);
        const py::handle v = item.second;
        if (v.is_none()) continue;
        const ravik::OptionSpec& spec = keyword_option(key, false);
        if (key == "watermark" && PyTuple_Check(v.ptr()) && PyTuple_Size(v.ptr()) == 3) {
            const py::tuple t = py::reinterpret_borrow<py::tuple>(v);
            const ravik::OptionSpec& size = *ravik::find_option("watermark-size");
            apply_value(spec, value_of(spec, t[0]), t[0], s);
            apply_value(size, is_int(t[1]) ? value_of(size, t[1]) : ravik::OptionValue(), t[1], s);
            const ravik::OptionSpec& opacity = *ravik::find_option("watermark-opacity");
            apply_value(opacity, value_of(opacity, t[2]), t[2], s);
            continue;
        }
        apply_value(spec, value_of(spec, v), v, s);
    }
    {
        // What only the options together say of the geometry, blamed on one of them.
        const ravik::OptionSpec* spec = nullptr;
        std::string text, why;
        if (!ravik::settle_geometry(s, spec, text, why)) {
            const std::string key = ravik::keyword_of(*spec);
            const py::object given = kw[key.c_str()];
            refuse(*spec, ravik::keyword_message(*spec, shown(given), value_of(*spec, given), why), why);
        }
    }
    ravik::settle_settings(s);
    if (!s.options.watermark.image.empty()) load_watermark_image(s.options, kw["watermark_image"]);
    load_watermark_font(s.options);
    std::string why;
    if (!ravik::template_names_writable(s.options, why)) {
        const ravik::OptionSpec& name = *ravik::find_option("name");
        refuse(name, ravik::keyword_message(name, shown(kw["name"]), value_of(name, kw["name"]), why), why);
    }
    const ravik::OptionSpec* refused = nullptr;
    if (!ravik::settings_agree(s, refused, why, true)) {
        const py::object given = kw[py::str(ravik::keyword_of(*refused))];
        refuse(*refused, ravik::keyword_message(*refused, shown(given), value_of(*refused, given), why), why);
    }
    // Each output's format takes the encoder controls.
    std::string text;
    for (const ravik::Options& output : ravik::output_variants(s.options)) {
        if (ravik::format_takes_controls(output, refused, text, why)) continue;
        const py::str keyword(ravik::keyword_of(*refused));
        const py::object given = kw.contains(keyword) ? py::object(kw[keyword]) : py::object(py::str(text));
        refuse(*refused, ravik::keyword_message(*refused, shown(given), value_of(*refused, given), why), why);
    }
    return s.options;
}

// The settings of a conversion into several outputs, each with its own
// (Python's outputs=): the call's, with the outputs' list.
ravik::Options with_outputs(const ravik::Options& options, const std::vector<ravik::Options>& outputs) {
    ravik::Options o = options;
    o.outputs = outputs;
    return o;
}

// The run's keywords of convert_dir() checked, as a dict with each at its
// value (None: the table's default).
py::dict run_options(const py::dict& kw) {
    ravik::Settings s;
    for (const auto& item : kw) {
        const std::string key = py::str(item.first);
        const ravik::OptionSpec& spec = keyword_option(key, true);
        if (!item.second.is_none()) apply_value(spec, value_of(spec, item.second), item.second, s);
    }
    py::dict out;
    out["jobs"] = s.run.jobs;
    out["sandbox"] = s.run.sandbox;
    out["shard"] = py::make_tuple(s.run.shard_index, s.run.shard_count);
    out["recursive"] = s.run.recursive;
    out["update"] = s.run.update;
    out["in_place"] = s.run.in_place;
    return out;
}

const ravik::OptionSpec& named_option(const std::string& name) {
    const ravik::OptionSpec* spec = ravik::find_option(name);
    if (!spec) throw py::key_error("no option --" + name);
    return *spec;
}

// The tool's text of an option (None: given without a value) checked as
// the tool checks it, as the Python value its keyword takes; OptionError
// in the tool's words otherwise.
py::object parse_option(const std::string& name, py::object text) {
    const ravik::OptionSpec& spec = named_option(name);
    const std::string given = text.is_none() ? std::string() : text.cast<std::string>();
    const ravik::OptionValue value = ravik::option_text_value(spec, text.is_none() ? nullptr : given.c_str());
    ravik::Settings scratch;
    std::string why;
    if (!ravik::apply_option(spec, value, scratch, why))
        refuse(spec, ravik::option_message(spec, given, value, why), why);
    return python_value(value);
}

const char* kind_name(ravik::OptionKind kind) {
    using K = ravik::OptionKind;
    switch (kind) {
        case K::kAction: return "action";
        case K::kFlag: return "flag";
        case K::kSwitch: return "switch";
        case K::kInteger: return "integer";
        case K::kNumber: return "number";
        case K::kWord: return "word";
        case K::kColour: return "colour";
        case K::kByteCount: return "byte count";
        case K::kBox: return "box";
        case K::kShard: return "shard";
        case K::kLineHeight: return "line height";
        case K::kText: return "text";
        case K::kPath: return "path";
        case K::kTemplate: return "template";
        case K::kBoxes: return "boxes";
        case K::kWords: return "words";
        case K::kRegion: return "region";
    }
    return "";
}

// The table for Python: one dict per option, in the table's order.
py::list option_table() {
    size_t count = 0;
    const ravik::OptionSpec* table = ravik::option_table(count);
    py::list out;
    for (size_t i = 0; i < count; ++i) {
        const ravik::OptionSpec& spec = table[i];
        py::dict d;
        d["name"] = spec.name;
        d["letter"] = spec.letter ? py::object(py::str(std::string(1, spec.letter))) : py::object(py::none());
        d["keyword"] = ravik::keyword_of(spec);
        d["kind"] = kind_name(spec.kind);
        py::list faces;
        for (const auto& face : {std::make_pair(ravik::kFaceCli, "cli"), std::make_pair(ravik::kFacePython, "python"),
                                 std::make_pair(ravik::kFaceDask, "dask")})
            if (spec.faces & face.first) faces.append(face.second);
        d["faces"] = py::tuple(faces);
        d["scope"] = spec.run ? "run" : "conversion";
        d["metavar"] = spec.metavar ? py::object(py::str(spec.metavar)) : py::object(py::none());
        d["default"] = spec.default_text ? py::object(py::str(spec.default_text)) : py::object(py::none());
        d["help"] = ravik::option_help(spec);
        d["implied"] = spec.implied ? py::object(py::str(spec.implied)) : py::object(py::none());
        py::list words;
        for (size_t k = 0; spec.words && k < spec.words->count; ++k)
            if (spec.words->words[k].listed) words.append(spec.words->words[k].word);
        d["words"] = spec.words ? py::object(py::tuple(words)) : py::object(py::none());
        out.append(d);
    }
    return out;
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
// reason, output number, outputs) of bytes but the numbers (state: 0
// convert, 1 output name taken, 2 path too long, 3 a folder that cannot be
// listed, 4 no size for the name), so that they pickle as they are for
// Dask workers.
py::tuple entry_tuple(const ravik::PlanEntry& e) {
    return py::make_tuple(py::bytes(e.name), py::bytes(e.input_path), py::bytes(e.output_path),
                          static_cast<int>(e.state), py::bytes(e.message), py::bytes(e.reason), e.output, e.outputs);
}

}  // namespace

ravik::PlanEntry ravik_python::entry_of(py::handle h) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(h);
    if (!PyTuple_Check(h.ptr()) || t.size() != 8) invalid("not a plan entry: " + shown(h));
    ravik::PlanEntry e;
    e.name = t[0].cast<std::string>();
    e.input_path = t[1].cast<std::string>();
    e.output_path = t[2].cast<std::string>();
    const int state = t[3].cast<int>();
    if (state < 0 || state > static_cast<int>(ravik::EntryState::kUnsized))
        invalid("not a plan entry: " + shown(h));
    e.state = static_cast<ravik::EntryState>(state);
    e.message = t[4].cast<std::string>();
    e.reason = t[5].cast<std::string>();
    e.output = t[6].cast<size_t>();
    e.outputs = t[7].cast<size_t>();
    return e;
}

namespace {

using ravik_python::entry_of;

// The convert() calls of this process converting at once (threads of
// its own, a Dask worker's): they share the CPUs out among them.
std::atomic<int> s_converting{0};

struct Converting {
    const int at_once = s_converting.fetch_add(1) + 1;  // this call included
    ~Converting() { s_converting.fetch_sub(1); }
};

// A call's source: a path (bytes), or with data the picture's bytes, held
// (and the buffer with them) for the call. Any buffer but bytes may change
// while the GIL is released: a bytearray, a memoryview of one (read-only
// views too, as the owner may still write), an mmap of a file another
// process writes. The decoders read some values twice (to check them, then
// to use them), so they get a copy taken now, with the GIL held: one state
// of the bytes, for far less than the decode costs.
class SourceArgument {
public:
    SourceArgument(py::object source, bool data) : data_(data) {
        if (!data) {
            path_ = source.cast<std::string>();
            return;
        }
        view_ = py::buffer(source).request();
        if (view_.ndim > 1 || (view_.ndim == 1 && view_.strides[0] != view_.itemsize))
            invalid("src must be a path or contiguous bytes");
        bytes_ = static_cast<const uint8_t*>(view_.ptr);
        size_ = static_cast<size_t>(view_.size * view_.itemsize);
        if (!PyBytes_Check(source.ptr()) && size_ > 0) {
            copy_.assign(bytes_, bytes_ + size_);
            bytes_ = copy_.data();
        }
    }

    // Without the GIL too.
    ravik::Source source() const { return data_ ? ravik::Source::memory(bytes_, size_) : ravik::Source::file(path_); }

private:
    bool data_;
    std::string path_;
    py::buffer_info view_;
    std::vector<uint8_t> copy_;
    const uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
};

// convert(options, source, data, destinations, pool): source a path
// (bytes) or, with data true, the picture's bytes; destinations one for
// each output of the options (output_variants), a path or None for the
// encoded bytes; from one decode, in a worker of the SandboxPool when one
// is given. Returns [(outcome, bytes or None)], one for each output.
py::list convert(const ravik::Options& options, py::object source, bool data, const py::list& destinations,
                 py::object pool) {
    ravik_python::SandboxPool* const in_pool = ravik_python::pool_of(pool);
    const SourceArgument input(source, data);
    const std::vector<ravik::Options> variants = ravik::output_variants(options);
    if (destinations.size() != variants.size())
        invalid("convert: " + std::to_string(destinations.size()) + " destinations for " +
                std::to_string(variants.size()) + " outputs");
    std::vector<std::vector<uint8_t>> encoded(variants.size());
    std::vector<ravik::Destination> targets;
    for (size_t k = 0; k < variants.size(); ++k) {
        const py::handle destination = destinations[k];
        if (destination.is_none()) {
            targets.push_back(ravik::Destination::buffer(&encoded[k]));
            continue;
        }
        const std::string output_path = destination.cast<std::string>();
        // As the CLI refuses it: a name whose extension ravik does not write
        // would get the input's format under a name that says another.
        if (variants[k].format == ravik::kFormatNone && ravik::has_unwritable_extension(output_path.c_str()))
            invalid("cannot write this extension (ravik writes " + ravik::written_extensions_text() +
                    "; format= chooses the format for any name): " +
                    shown(py::module_::import("os").attr("fsdecode")(destination)));
        targets.push_back(ravik::Destination::file(output_path));
    }
    std::vector<ravik::Result> results;
    {
        py::gil_scoped_release unlocked;
        const ravik::Source src = input.source();
        const Converting converting;
        ravik::Options shared = options;
        if (shared.threads == 0) shared.threads = ravik::codec_threads(converting.at_once);
        results = ravik_python::convert_in(in_pool, shared, src, targets);
    }
    py::list out;
    for (size_t k = 0; k < results.size(); ++k) {
        py::object bytes = py::none();
        if (targets[k].is_buffer() && results[k].ok)
            bytes = py::bytes(reinterpret_cast<const char*>(encoded[k].data()), encoded[k].size());
        out.append(py::make_tuple(outcome(results[k]), bytes));
    }
    return out;
}

// probe(options, source, data): source a path (bytes) or, with data true,
// the picture's bytes (copied unless bytes, as for convert). Returns
// (True, dict) with the keys of the tool's --probe line but "file", or
// (False, (message, reason)) as bytes.
py::tuple probe(const ravik::Options& options, py::object source, bool data) {
    const SourceArgument input(source, data);
    ravik::ProbeReport r;
    ravik::Result result;
    bool probed;
    {
        py::gil_scoped_release unlocked;
        probed = ravik::probe_source(options, input.source(), r, result);
    }
    if (!probed) return py::make_tuple(false, py::make_tuple(py::bytes(result.message), py::bytes(result.reason)));
    py::dict d;
    d["format"] = ravik::format_title(r.format);
    d["width"] = r.width;
    d["height"] = r.height;
    d["stored_width"] = r.stored_width;
    d["stored_height"] = r.stored_height;
    d["orientation"] = r.orientation;
    d["alpha"] = r.alpha;
    d["depth"] = r.depth;
    d["frames"] = r.frames;
    d["profile"] = r.has_profile ? py::object(py::str(r.profile)) : py::object(py::none());
    d["exif"] = r.exif;
    d["xmp"] = r.xmp;
    d["gps"] = r.gps;
    d["peak_bytes"] = r.peak;
    d["refusal"] = r.refusal.empty() ? py::object(py::none()) : py::object(py::str(r.refusal));
    return py::make_tuple(true, d);
}

// plan_folder(input_dir, output_dir, options, recursive, update, shard_index,
// shard_count, in_place, verbose): the output folder made ready, then the
// entries (of the whole tree when recursive; without those whose output is
// up to date when update); (error, entries, up to date, skipped) with error
// None or the text the run cannot start with, and skipped the tool's lines
// on what the run skipped (each entry too when verbose; none when nothing
// was); only shard k of n when shard_count is above 1. A run that would
// write over its own pictures cannot start unless in_place: its error is
// then (message, reason).
py::tuple plan_folder(const std::string& input_dir, const std::string& output_dir, const ravik::Options& options,
                      bool recursive, bool update, int shard_index, int shard_count, bool in_place, bool verbose) {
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
    py::list said;
    for (const std::string& line : ravik::skipped_lines(skipped, verbose)) said.append(py::bytes(line));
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

// run_plan(entries, options, jobs, done, pool): converts the entries on jobs
// threads (each with a worker of the SandboxPool when one is given),
// calling done(index, outcome) as each finishes (one call at a time, with
// the GIL); returns the outcomes in the entries' order. An
// exception raised by done, or by a signal handler (Ctrl-C), stops handing
// out entries and is raised here once those in flight have finished:
// signals are handled whenever the calling thread, which converts too,
// finishes an entry.
py::list run_plan(const py::list& items, const ravik::Options& options, int jobs, py::object done, py::object pool) {
    ravik_python::SandboxPool* const in_pool = ravik_python::pool_of(pool);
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
            results = ravik::run_plan(entries, options, jobs < 1 ? 1 : jobs, report,
                                      ravik_python::entry_converter(in_pool));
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
    m.attr("OptionError") = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "ravik._core.OptionError",
        "An option's value refused: a ValueError with the option's long name (.option) and the reason (.why, "
        "or '').",
        PyExc_ValueError, nullptr));
    m.def("options", [](py::kwargs kw) { return make_options(kw); },
          "Checked Options from keyword arguments; ValueError or TypeError for an invalid one.");
    m.def("run_options", [](py::kwargs kw) { return run_options(kw); },
          "The run's keywords of convert_dir checked, as a dict of every one; ValueError or TypeError.");
    m.def("option_table", &option_table, "The options of the faces: one dict per option.");
    m.def("parse_option", &parse_option, py::arg("name"), py::arg("text"),
          "The tool's text of an option (bytes, None: no value) as its keyword's value; OptionError in the "
          "tool's words.");
    m.def("option_message", [](const std::string& name, py::bytes text, const std::string& why) {
        return py::bytes(ravik::option_message(named_option(name), text.cast<std::string>(), why));
    }, "The tool's refusal of an option's text, with the reason why (or '').");
    m.def("interrupted_summary", [](int done, int total) {
        char text[96];
        ravik::interrupted_summary(text, sizeof text, done, total);
        return std::string(text);
    });
    m.def("convert", &convert, py::arg("options"), py::arg("source"), py::arg("data"), py::arg("destinations"),
          py::arg("pool") = py::none());
    m.def("with_outputs", &with_outputs, py::arg("options"), py::arg("outputs"),
          "The settings of a conversion into several outputs, each with its own Options.");
    m.def("output_count", [](const ravik::Options& o) { return ravik::output_variants(o).size(); },
          "How many outputs a conversion with these settings makes.");
    m.def("probe", &probe, py::arg("options"), py::arg("source"), py::arg("data"));
    m.def("plan_folder", [](py::bytes in, py::bytes out, const ravik::Options& o, bool recursive, bool update,
                            int shard_index, int shard_count, bool in_place, bool verbose) {
        return plan_folder(in.cast<std::string>(), out.cast<std::string>(), o, recursive, update, shard_index,
                           shard_count, in_place, verbose);
    }, py::arg("input_dir"), py::arg("output_dir"), py::arg("options"), py::arg("recursive") = false,
          py::arg("update") = false, py::arg("shard_index") = 1, py::arg("shard_count") = 1,
          py::arg("in_place") = false, py::arg("verbose") = false);
    m.def("run_plan", &run_plan, py::arg("entries"), py::arg("options"), py::arg("jobs") = 1,
          py::arg("done") = py::none(), py::arg("pool") = py::none());
    ravik_python::add_sandbox_pool(m);
    m.def("missing_characters_warning", [](const ravik::Options& o) {
        return py::bytes(ravik::missing_characters_warning(o.watermark));
    }, "The warning on the watermark characters the font draws as '?', or empty bytes.");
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
