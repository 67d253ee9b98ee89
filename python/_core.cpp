// ravik._core: the conversion core for Python. Every conversion runs with
// the GIL released, on the calling thread or, for runs, on the core's own
// threads; nothing here is shared between calls, so any number of Python
// threads may convert at once. The pure-Python package (ravik/__init__.py,
// ravik/dask.py) builds the public API over these functions.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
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
[[noreturn]] void refuse(const ravik::OptionRow& row, const std::string& message, const std::string& why,
                         const std::string& said = std::string()) {
    const py::object type = py::module_::import("ravik._core").attr("OptionError");
    const py::object error = type(message);
    error.attr("option") = row.name;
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
ravik::OptionValue value_of(const ravik::OptionRow& row, py::handle v) {
    using T = ravik::OptionValue::Type;
    using K = ravik::OptionKind;
    ravik::OptionValue out;
    if (row.implied && v.ptr() == Py_True) return ravik::option_text_value(row, nullptr);
    // A list of sizes or formats: a list or tuple, each item as the single
    // option takes it ((800, 0) a box).
    if ((row.kind == K::kBoxes || row.kind == K::kWords) && (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))) {
        ravik::OptionRow item = row;
        item.kind = row.kind == K::kBoxes ? K::kBox : K::kWord;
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
    } else if (row.kind == ravik::OptionKind::kPath || PyUnicode_Check(v.ptr())) {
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

void apply_value(const ravik::OptionRow& row, const ravik::OptionValue& value, py::handle v, ravik::Settings& s) {
    std::string why;
    if (!ravik::apply_option(row, value, s, why))
        refuse(row, ravik::keyword_message(row, shown(v), value, why), why);
}

// The option of a keyword that a call takes: a conversion's option, or
// with `run` a run's; TypeError for any other, as for any unknown keyword.
const ravik::OptionRow& keyword_option(const std::string& key, bool run) {
    const ravik::OptionRow* row = ravik::find_keyword(key);
    if (!row || row->run != run || (row->faces & ravik::kFacePython) == 0)
        throw py::type_error("unexpected keyword argument '" + key + "'");
    return *row;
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
        const ravik::OptionRow& row = keyword_option(key, false);
        if (key == "watermark" && PyTuple_Check(v.ptr()) && PyTuple_Size(v.ptr()) == 3) {
            const py::tuple t = py::reinterpret_borrow<py::tuple>(v);
            const ravik::OptionRow& size = *ravik::find_option("watermark-size");
            apply_value(row, value_of(row, t[0]), t[0], s);
            apply_value(size, is_int(t[1]) ? value_of(size, t[1]) : ravik::OptionValue(), t[1], s);
            const ravik::OptionRow& opacity = *ravik::find_option("watermark-opacity");
            apply_value(opacity, value_of(opacity, t[2]), t[2], s);
            continue;
        }
        apply_value(row, value_of(row, v), v, s);
    }
    {
        // What only the options together say of the geometry, blamed on one of them.
        const ravik::OptionRow* row = nullptr;
        std::string text, why;
        if (!ravik::settle_geometry(s, row, text, why)) {
            const std::string key = ravik::keyword_of(*row);
            const py::object given = kw[key.c_str()];
            refuse(*row, ravik::keyword_message(*row, shown(given), value_of(*row, given), why), why);
        }
    }
    ravik::settle_settings(s);
    if (!s.options.watermark.image.empty()) load_watermark_image(s.options, kw["watermark_image"]);
    load_watermark_font(s.options);
    std::string why;
    if (!ravik::template_names_writable(s.options, why)) {
        const ravik::OptionRow& name = *ravik::find_option("name");
        refuse(name, ravik::keyword_message(name, shown(kw["name"]), value_of(name, kw["name"]), why), why);
    }
    const ravik::OptionRow* refused = nullptr;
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
        const ravik::OptionRow& row = keyword_option(key, true);
        if (!item.second.is_none()) apply_value(row, value_of(row, item.second), item.second, s);
    }
    py::dict out;
    out["jobs"] = s.run.jobs;
    out["sandbox"] = s.run.sandbox;
    out["shard"] = py::make_tuple(s.run.shard_index, s.run.shard_count);
    out["recursive"] = s.run.recursive;
    out["update"] = s.run.update;
    out["in_place"] = s.run.in_place;
    out["partitions"] = s.run.partitions;
    out["partition_size"] = s.run.partition_size;
    return out;
}

const ravik::OptionRow& named_option(const std::string& name) {
    const ravik::OptionRow* row = ravik::find_option(name);
    if (!row) throw py::key_error("no option --" + name);
    return *row;
}

// The tool's text of an option (None: given without a value) checked as
// the tool checks it, as the Python value its keyword takes; OptionError
// in the tool's words otherwise.
py::object parse_option(const std::string& name, py::object text) {
    const ravik::OptionRow& row = named_option(name);
    const std::string given = text.is_none() ? std::string() : text.cast<std::string>();
    const ravik::OptionValue value = ravik::option_text_value(row, text.is_none() ? nullptr : given.c_str());
    ravik::Settings scratch;
    std::string why;
    if (!ravik::apply_option(row, value, scratch, why))
        refuse(row, ravik::option_message(row, given, value, why), why);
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
    const ravik::OptionRow* table = ravik::option_table(count);
    py::list out;
    for (size_t i = 0; i < count; ++i) {
        const ravik::OptionRow& row = table[i];
        py::dict d;
        d["name"] = row.name;
        d["letter"] = row.letter ? py::object(py::str(std::string(1, row.letter))) : py::object(py::none());
        d["keyword"] = ravik::keyword_of(row);
        d["kind"] = kind_name(row.kind);
        py::list faces;
        for (const auto& face : {std::make_pair(ravik::kFaceCli, "cli"), std::make_pair(ravik::kFacePython, "python"),
                                 std::make_pair(ravik::kFaceDask, "dask")})
            if (row.faces & face.first) faces.append(face.second);
        d["faces"] = py::tuple(faces);
        d["scope"] = row.run ? "run" : "conversion";
        d["metavar"] = row.metavar ? py::object(py::str(row.metavar)) : py::object(py::none());
        d["default"] = row.default_text ? py::object(py::str(row.default_text)) : py::object(py::none());
        d["help"] = ravik::option_help(row);
        d["implied"] = row.implied ? py::object(py::str(row.implied)) : py::object(py::none());
        py::list words;
        for (size_t k = 0; row.words && k < row.words->count; ++k)
            if (row.words->words[k].listed) words.append(row.words->words[k].word);
        d["words"] = row.words ? py::object(py::tuple(words)) : py::object(py::none());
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

// A Python file object as the core's reader: read_at by seek() and
// readinto() (or read()) where the object can seek, else read() in
// order. Every call takes the GIL for itself; the first exception is kept
// for the caller and fails the read.
class PythonReader final : public ravik::ByteReader {
public:
    explicit PythonReader(py::object file) : file_(std::move(file)) {
        readinto_ = py::hasattr(file_, "readinto");
        try {
            const bool says = !py::hasattr(file_, "seekable") || file_.attr("seekable")().cast<bool>();
            if (says && py::hasattr(file_, "seek") && py::hasattr(file_, "tell")) {
                base_ = file_.attr("tell")().cast<long long>();
                const long long end = file_.attr("seek")(0, 2).cast<long long>();
                file_.attr("seek")(base_);
                size_ = static_cast<uint64_t>(std::max(0LL, end - base_));
                seekable_ = true;
            }
        } catch (py::error_already_set&) {
            PyErr_Clear();  // a stream that only reads in order
            seekable_ = false;
        }
    }

    bool seekable() noexcept override { return seekable_; }
    bool size(uint64_t& out) noexcept override {
        out = size_;
        return seekable_;
    }
    ptrdiff_t read_at(uint64_t offset, void* out, size_t n) noexcept override { return call(&offset, out, n); }
    ptrdiff_t read(void* out, size_t n) noexcept override { return call(nullptr, out, n); }

    // What the object raised, raised again by the caller (with the GIL).
    void raise_failure() {
        if (failure_) throw std::move(*failure_);
    }

private:
    ptrdiff_t call(const uint64_t* offset, void* out, size_t n) noexcept {
        py::gil_scoped_acquire locked;
        try {
            if (offset) file_.attr("seek")(base_ + static_cast<long long>(*offset));
            if (readinto_) {
                const py::object got = file_.attr("readinto")(py::memoryview::from_memory(out, static_cast<ssize_t>(n)));
                return got.is_none() ? -1 : got.cast<ptrdiff_t>();
            }
            const py::object data = file_.attr("read")(n);
            char* bytes = nullptr;
            ssize_t size = 0;
            if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
            const size_t take = std::min(static_cast<size_t>(size), n);
            std::memcpy(out, bytes, take);
            return static_cast<ptrdiff_t>(take);
        } catch (py::error_already_set& e) {
            if (!failure_) failure_ = std::make_unique<py::error_already_set>(std::move(e));
            return -1;
        } catch (...) {
            return -1;
        }
    }

    py::object file_;
    bool readinto_ = false;
    bool seekable_ = false;
    long long base_ = 0;
    uint64_t size_ = 0;
    std::unique_ptr<py::error_already_set> failure_;
};

// A Python object with write() as the core's writer, the GIL taken for
// each piece; a short write is finished, an exception kept for the caller.
class PythonWriter final : public ravik::ByteWriter {
public:
    explicit PythonWriter(py::object file) : file_(std::move(file)) {}

    bool write(const void* data, size_t size) noexcept override {
        py::gil_scoped_acquire locked;
        try {
            const char* p = static_cast<const char*>(data);
            while (size > 0) {
                const py::object wrote = file_.attr("write")(py::bytes(p, size));
                const size_t n = wrote.is_none() ? size : std::min(size, wrote.cast<size_t>());
                if (n == 0) return false;
                p += n;
                size -= n;
            }
            return true;
        } catch (py::error_already_set& e) {
            if (!failure_) failure_ = std::make_unique<py::error_already_set>(std::move(e));
            return false;
        } catch (...) {
            return false;
        }
    }

    void raise_failure() {
        if (failure_) throw std::move(*failure_);
    }

private:
    py::object file_;
    std::unique_ptr<py::error_already_set> failure_;
};

// The name a file object goes by in messages and for the automatic format.
std::string name_of_file(py::handle file) {
    if (py::hasattr(file, "name")) {
        const py::object name = file.attr("name");
        if (PyUnicode_Check(name.ptr()) || PyBytes_Check(name.ptr())) return fsencoded(name);
    }
    return "-";
}

// The convert() calls of this process converting at once (threads of
// its own, a Dask worker's): they share the CPUs out among them.
std::atomic<int> s_converting{0};

struct Converting {
    const int at_once = s_converting.fetch_add(1) + 1;  // this call included
    ~Converting() { s_converting.fetch_sub(1); }
};

// A call's source: a path (bytes), with data 1 the picture's bytes, held
// (and the buffer with them) for the call, with data 2 a file object. Any buffer but bytes may change
// while the GIL is released: a bytearray, a memoryview of one (read-only
// views too, as the owner may still write), an mmap of a file another
// process writes. The decoders read some values twice (to check them, then
// to use them), so they get a copy taken now, with the GIL held: one state
// of the bytes, for far less than the decode costs.
class SourceArgument {
public:
    SourceArgument(py::object source, int data) : data_(data != 0) {
        if (data == 2) {
            reader_ = std::make_unique<PythonReader>(source);
            name_ = name_of_file(source);
            return;
        }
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
    ravik::Source source() const {
        return reader_ ? ravik::Source::reader(reader_.get(), name_)
               : data_ ? ravik::Source::memory(bytes_, size_)
                       : ravik::Source::file(path_);
    }

    // What a file object raised, raised again (with the GIL).
    void raise_failure() {
        if (reader_) reader_->raise_failure();
    }

private:
    bool data_;
    std::string path_;
    py::buffer_info view_;
    std::vector<uint8_t> copy_;
    const uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
    std::unique_ptr<PythonReader> reader_;
    std::string name_;
};

// convert(options, source, data, destinations, pool): source a path
// (bytes), or with data 1 the picture's bytes, with data 2 a file object
// to read; destinations one for each output of the options
// (output_variants), a path, a file object to write or None for the
// encoded bytes; from one decode, in a worker of the SandboxPool when one
// is given. Returns [(outcome, bytes or None)], one for each output.
py::list convert(const ravik::Options& options, py::object source, int data, const py::list& destinations,
                 py::object pool) {
    ravik_python::SandboxPool* const in_pool = ravik_python::pool_of(pool);
    SourceArgument input(source, data);
    const std::vector<ravik::Options> variants = ravik::output_variants(options);
    if (destinations.size() != variants.size())
        invalid("convert: " + std::to_string(destinations.size()) + " destinations for " +
                std::to_string(variants.size()) + " outputs");
    std::vector<std::vector<uint8_t>> encoded(variants.size());
    std::vector<std::unique_ptr<PythonWriter>> writers(variants.size());
    std::vector<std::string> paths(variants.size());
    for (size_t k = 0; k < variants.size(); ++k) {
        const py::object destination = py::reinterpret_borrow<py::object>(destinations[k]);
        if (destination.is_none()) continue;
        if (!PyBytes_Check(destination.ptr())) {
            writers[k] = std::make_unique<PythonWriter>(destination);
            paths[k] = name_of_file(destination);
            continue;
        }
        paths[k] = destination.cast<std::string>();
        // As the CLI refuses it: a name whose extension ravik does not write
        // would get the input's format under a name that says another.
        if (variants[k].format == ravik::kFormatNone && ravik::has_unwritable_extension(paths[k].c_str()))
            invalid("cannot write this extension (ravik writes " + ravik::written_extensions_text() +
                    "; format= chooses the format for any name): " +
                    shown(py::module_::import("os").attr("fsdecode")(destination)));
    }
    std::vector<ravik::Result> results;
    std::vector<ravik::Destination> targets;
    {
        py::gil_scoped_release unlocked;
        for (size_t k = 0; k < variants.size(); ++k)
            targets.push_back(writers[k]          ? ravik::Destination::writer(writers[k].get(), paths[k])
                              : paths[k].empty() ? ravik::Destination::buffer(&encoded[k])
                                                 : ravik::Destination::file(paths[k]));
        const ravik::Source src = input.source();
        const Converting converting;
        ravik::Options shared = options;
        if (shared.threads == 0) shared.threads = ravik::codec_threads(converting.at_once);
        results = ravik_python::convert_in(in_pool, shared, src, targets);
    }
    // What a file object raised is the caller's to see, whatever the core made of it.
    input.raise_failure();
    for (const std::unique_ptr<PythonWriter>& writer : writers)
        if (writer) writer->raise_failure();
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
        std::string overlap;
        std::string* const check = in_place ? nullptr : &overlap;
        if (ravik::prepare_output_dir(output_dir, error) &&
            (recursive ? ravik::plan_tree(input_dir, output_dir, options, entries, error, &skipped, check)
                       : ravik::plan_folder(input_dir, output_dir, options, entries, error, &skipped, check))) {
            replaces = !overlap.empty();
            if (replaces) error = overlap;
            else if (entries.empty()) error = ravik::no_images_message(input_dir);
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

// An entry as Python hands it over: a record of a manifest (a dict with
// "input" and "output", as json.loads reads a partition's line), a pair
// (input, output), or a plan's (name, input, output, state, message,
// reason, output number, outputs). Paths as str (os.fsencode) or bytes. Its id is its place in
// the call unless it has one.
ravik::PlanEntry entry_of_item(py::handle h, size_t place) {
    ravik::PlanEntry e;
    if (PyDict_Check(h.ptr())) {
        const py::dict d = py::reinterpret_borrow<py::dict>(h);
        if (!d.contains("input") || !d.contains("output")) invalid("an entry needs \"input\" and \"output\": " + shown(h));
        // The record's own text, so that its fields are read as a manifest's are.
        const py::object json = py::module_::import("json");
        py::dict plain;
        for (const auto& item : d) {
            py::object v = py::reinterpret_borrow<py::object>(item.second);
            if (PyBytes_Check(v.ptr()) || py::isinstance(v, py::module_::import("os").attr("PathLike")))
                v = py::module_::import("os").attr("fsdecode")(v);
            plain[item.first] = v;
        }
        const std::string line = json.attr("dumps")(plain).cast<std::string>();
        std::string why;
        if (!ravik::parse_entry_record(line, e, why)) invalid("not an entry (" + why + "): " + shown(h));
    } else if (PyTuple_Check(h.ptr()) && PyTuple_Size(h.ptr()) == 8) {
        e = entry_of(h);
    } else if ((PyTuple_Check(h.ptr()) || PyList_Check(h.ptr())) && py::len(h) == 2) {
        const py::sequence pair = py::reinterpret_borrow<py::sequence>(h);
        e.input_path = fsencoded(pair[0]);
        e.output_path = fsencoded(pair[1]);
        e.name = e.input_path;
    } else {
        invalid("an entry is a dict with \"input\" and \"output\", or a pair (input, output), not " + shown(h));
    }
    if (e.id < 0) e.id = static_cast<int64_t>(place);
    return e;
}

// convert_entries(items, options, jobs, log, pool, done): converts the
// entries (entry_of_item) on jobs threads; with a log path, entries the
// log records as converted from an unchanged input are not converted again
// (their logged record comes back) and every result is appended to it.
// Returns one log record (a JSON line of bytes) per entry, in order.
py::list convert_entries(const py::iterable& items, const ravik::Options& options, int jobs, py::object log,
                         py::object pool, py::object done) {
    std::vector<ravik::PlanEntry> all;
    size_t place = 0;
    for (const py::handle h : items) all.push_back(entry_of_item(h, place++));
    std::vector<std::string> records(all.size());
    std::vector<ravik::PlanEntry> todo;
    std::vector<size_t> places;  // of the entries to do, in all
    ravik::ResultLog results;
    {
        std::string log_path = log.is_none() ? std::string() : fsencoded(log);
        std::string error;
        py::gil_scoped_release unlocked;
        std::vector<ravik::LoggedResult> logged;
        if (!log_path.empty() && !ravik::read_log(log_path, logged)) error = "manifest: cannot read " + log_path;
        std::unordered_map<int64_t, const ravik::LoggedResult*> by_id;
        for (const ravik::LoggedResult& r : logged) by_id[r.id] = &r;
        std::vector<ravik::PlanEntry> indexed = all;
        for (size_t i = 0; i < indexed.size(); ++i) indexed[i].id = static_cast<int64_t>(i);
        // entries_to_do by place: the log's ids are the entries' own.
        std::vector<ravik::LoggedResult> by_place;
        for (size_t i = 0; i < all.size(); ++i) {
            const auto it = by_id.find(all[i].id);
            if (it == by_id.end()) continue;
            ravik::LoggedResult r = *it->second;
            r.id = static_cast<int64_t>(i);
            by_place.push_back(std::move(r));
        }
        todo = ravik::entries_to_do(indexed, by_place);
        for (ravik::PlanEntry& e : todo) {
            places.push_back(static_cast<size_t>(e.id));
            e.id = all[static_cast<size_t>(e.id)].id;
        }
        for (size_t i = 0, k = 0; i < all.size(); ++i) {
            if (k < places.size() && places[k] == i) {
                ++k;
                continue;
            }
            records[i] = ravik::log_record(all[i].id, by_id.at(all[i].id)->result);
        }
        if (error.empty() && !log_path.empty() && !by_place.empty()) {
            std::vector<std::string> outputs;
            for (const ravik::PlanEntry& e : todo)
                if (e.state == ravik::EntryState::kConvert) outputs.push_back(e.output_path);
            ravik::remove_leftover_temporaries(outputs);
        }
        if (error.empty() && !log_path.empty()) results.open(log_path, error);
        if (!error.empty()) {
            py::gil_scoped_acquire locked;
            throw py::value_error(error);
        }
    }
    std::unique_ptr<py::error_already_set> failure;
    ravik_python::SandboxPool* const in_pool = ravik_python::pool_of(pool);
    const auto report = [&](size_t index, const ravik::Result& r) {
        records[places[index]] = ravik::log_record(todo[index].id, r);
        if (results.is_open()) results.append_line(records[places[index]]);
        if (done.is_none()) return;
        py::gil_scoped_acquire locked;
        try {
            const ravik::PlanEntry& e = all[places[index]];
            done(places[index], py::bytes(e.input_path), py::bytes(e.output_path), py::bytes(records[places[index]]));
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            failure = std::make_unique<py::error_already_set>(std::move(e));
            throw ProgressFailed();
        }
    };
    bool stopped = false;
    {
        py::gil_scoped_release unlocked;
        try {
            ravik::run_plan(todo, options, jobs < 1 ? 1 : jobs, report, ravik_python::entry_converter(in_pool));
        } catch (const ProgressFailed&) {
            stopped = true;
        }
    }
    if (stopped) throw std::move(*failure);
    py::list out;
    for (size_t i = 0; i < all.size(); ++i)
        out.append(py::make_tuple(py::bytes(all[i].input_path), py::bytes(all[i].output_path), py::bytes(records[i])));
    return out;
}

// write_plan(kind, input_dir, inputs, output_dir, manifest, options,
// update, in_place, partitions, partition_size): a streamed plan written
// into the manifest folder (write_manifest); (error, entries, partitions,
// skipped lines) with error None, the text the plan stopped with, or
// (message, reason) for a run that would replace its inputs.
py::tuple write_plan(const std::string& kind, const std::string& input_dir, const std::vector<std::string>& inputs,
                     const std::string& output_dir, const std::string& manifest_dir, const ravik::Options& options,
                     bool update, bool in_place, int partitions, long long partition_size) {
    ravik::Manifest m;
    std::string error, reason;
    bool replaces = false;
    {
        py::gil_scoped_release unlocked;
        m.dir = manifest_dir;
        m.kind = kind;
        m.input = input_dir;
        m.output = output_dir;
        m.format = options.format;
        m.name_template = options.name_template;
        m.sizes = options.sizes;
        m.formats = options.formats;
        m.update = update;
        m.in_place = in_place;
        ravik::PlanRequest request;
        request.kind = kind == "files" ? ravik::PlanRequest::Kind::kInputs
                       : kind == "tree" ? ravik::PlanRequest::Kind::kTree
                                        : ravik::PlanRequest::Kind::kFolder;
        request.input_dir = input_dir;
        request.output_dir = output_dir;
        request.in_place = in_place;
        request.facts = true;
        request.skipped = true;
        const std::unique_ptr<ravik::NameList> names = ravik::names_of(inputs);
        request.inputs = names.get();
        std::unique_ptr<ravik::Planner> planner;
        if (ravik::prepare_output_dir(output_dir, error, &reason))
            planner = ravik::start_plan(request, options, error, &reason);
        ravik::Partitioning parts;
        parts.count = partitions;
        parts.size = static_cast<uint64_t>(partition_size);
        if (planner && !ravik::write_manifest(*planner, m, parts, error)) replaces = planner->replaces();
    }
    py::list lines;
    for (const std::string& line : m.skipped) lines.append(py::bytes(line));
    if (replaces)
        return py::make_tuple(py::make_tuple(py::bytes(error), py::bytes("in_place=True converts into the input folder")),
                              0, 0, lines);
    if (!error.empty()) return py::make_tuple(py::bytes(reason.empty() ? error : error + ": " + reason), 0, 0, lines);
    return py::make_tuple(py::none(), m.entries, m.partitions, lines);
}

// A partition's records, as JSON lines of bytes: each as the manifest holds it.
py::list read_partition(const std::string& path) {
    std::vector<ravik::PlanEntry> entries;
    std::string error;
    {
        py::gil_scoped_release unlocked;
        ravik::read_partition(path, entries, error);
    }
    if (!error.empty()) throw py::value_error(error);
    py::list out;
    for (const ravik::PlanEntry& e : entries) out.append(py::bytes(ravik::entry_record(e)));
    return out;
}

// A streamed plan for Python: entries taken a few at a time.
class PythonPlanner {
public:
    PythonPlanner(const std::string& kind, const std::string& input_dir, const std::string& output_dir,
                  const ravik::Options& options, bool in_place, bool update, int shard_index, int shard_count)
        : options_(options), update_(update), shard_index_(shard_index), shard_count_(shard_count) {
        request_.kind = kind == "tree" ? ravik::PlanRequest::Kind::kTree : ravik::PlanRequest::Kind::kFolder;
        request_.input_dir = input_dir;
        request_.output_dir = output_dir;
        request_.in_place = in_place;
        request_.facts = true;
        request_.skipped = true;
        py::gil_scoped_release unlocked;
        if (ravik::prepare_output_dir(output_dir, start_error_)) planner_ = ravik::start_plan(request_, options_, start_error_);
    }

    // Why the plan cannot start (the output folder, the input folder), or None.
    py::object start_error() const { return planner_ ? py::object(py::none()) : py::object(py::bytes(start_error_)); }

    // Up to n entries (plan tuples) with their inputs' sizes; fewer at the
    // end. Only shard k of n, and with update only those not up to date, as
    // the tool cuts them.
    py::tuple take(size_t n) {
        std::vector<ravik::PlanEntry> got;
        {
            py::gil_scoped_release unlocked;
            ravik::PlanEntry e;
            if (held_) {
                got.push_back(std::move(*held_));
                held_.reset();
            }
            while (planner_->next(e)) {
                if (shard_count_ > 1 && ravik::shard_of(e.name, shard_count_) != shard_index_) continue;
                if (update_ && ravik::is_up_to_date(e)) {
                    skipped_.push_back({ravik::skipped_name(e), ravik::SkipReason::kUpToDate});
                    continue;
                }
                // An input's outputs come in one take, to be converted from one decode.
                if (got.size() >= n && (e.output == 0 || e.input_path != got.back().input_path)) {
                    held_ = std::make_unique<ravik::PlanEntry>(std::move(e));
                    break;
                }
                got.push_back(std::move(e));
            }
            for (ravik::Skipped& s : planner_->take_skipped()) skipped_.push_back(std::move(s));
        }
        py::list entries, sizes;
        for (const ravik::PlanEntry& e : got) {
            entries.append(entry_tuple(e));
            sizes.append(e.facts_known ? e.size : 0);
        }
        return py::make_tuple(entries, sizes);
    }

    // Why the plan stopped (None at its end), and whether it is a run onto
    // its own inputs.
    py::object error() const {
        if (planner_->error().empty()) return py::none();
        return py::make_tuple(py::bytes(planner_->error()), planner_->replaces());
    }

    // The lines on what was skipped so far, as the tool prints them.
    py::list skipped(bool verbose) const {
        py::list said;
        for (const std::string& line : ravik::skipped_lines(skipped_, verbose)) said.append(py::bytes(line));
        return said;
    }

private:
    const ravik::Options options_;
    const bool update_;
    const int shard_index_, shard_count_;
    std::string start_error_;
    ravik::PlanRequest request_;
    std::unique_ptr<ravik::Planner> planner_;
    std::unique_ptr<ravik::PlanEntry> held_;  // the first of the next take
    std::vector<ravik::Skipped> skipped_;
};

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
    m.def("convert_entries", &convert_entries, py::arg("entries"), py::arg("options"), py::arg("jobs") = 1,
          py::arg("log") = py::none(), py::arg("pool") = py::none(), py::arg("done") = py::none());
    m.def("write_plan", [](const std::string& kind, py::bytes in, const std::vector<py::bytes>& inputs, py::bytes out,
                           py::bytes manifest, const ravik::Options& o, bool update, bool in_place, int partitions,
                           long long partition_size) {
        std::vector<std::string> names;
        for (const py::bytes& b : inputs) names.push_back(b.cast<std::string>());
        return write_plan(kind, in.cast<std::string>(), names, out.cast<std::string>(), manifest.cast<std::string>(), o,
                          update, in_place, partitions, partition_size);
    });
    m.def("read_partition", [](py::bytes path) { return read_partition(path.cast<std::string>()); });
    m.def("partition_paths", [](py::bytes dir) {
        ravik::Manifest manifest;
        std::string error;
        if (!ravik::read_manifest(dir.cast<std::string>(), manifest, error)) throw py::value_error(error);
        py::list paths;
        for (int k = 1; k <= manifest.partitions; ++k)
            paths.append(py::make_tuple(py::bytes(ravik::partition_path(manifest.dir, k)),
                                        py::bytes(ravik::log_path(manifest.dir, k))));
        // The outputs of each input as the plan has them, as keywords: sizes
        // [(w, h)], formats [word] ("auto" for the input's).
        py::list sizes, formats;
        for (const ravik::ResizeBox& b : manifest.sizes) sizes.append(py::make_tuple(b.width, b.height));
        for (ravik::FormatCode f : manifest.formats) {
            const char* word = ravik::format_word(f);
            formats.append(py::str(word ? word : "auto"));
        }
        return py::make_tuple(paths, manifest.entries, py::bytes(manifest.input), py::bytes(manifest.output),
                              py::bytes(manifest.kind), sizes, formats);
    });
    m.def("part_range", [](int partitions, int k, int n) {
        int first = 1, last = 0;
        ravik::part_range(partitions, k, n, first, last);
        return py::make_tuple(first, last);
    });
    m.def("remove_temporaries", [](const std::vector<py::bytes>& outputs) {
        std::vector<std::string> paths;
        for (const py::bytes& b : outputs) paths.push_back(b.cast<std::string>());
        py::gil_scoped_release unlocked;
        return ravik::remove_leftover_temporaries(paths);
    });
    m.def("append_log", [](py::bytes path, const std::vector<py::bytes>& lines) {
        ravik::ResultLog log;
        std::string error;
        const std::string p = path.cast<std::string>();
        if (!log.open(p, error)) throw py::value_error(error);
        for (const py::bytes& line : lines)
            if (!log.append_line(line.cast<std::string>())) throw py::value_error("manifest: cannot write " + p);
    });
    m.def("entries_to_do", [](py::bytes partition, py::bytes log) {
        // A partition's records still to convert, and the logged records of
        // the others (entries_to_do), as JSON lines.
        std::vector<ravik::PlanEntry> entries, todo;
        std::vector<ravik::LoggedResult> logged;
        std::string error;
        {
            py::gil_scoped_release unlocked;
            if (ravik::read_partition(partition.cast<std::string>(), entries, error) &&
                !ravik::read_log(log.cast<std::string>(), logged))
                error = "manifest: cannot read " + log.cast<std::string>();
            if (error.empty()) todo = ravik::entries_to_do(entries, logged);
        }
        if (!error.empty()) throw py::value_error(error);
        std::set<int64_t> open;
        py::list to_do, done;
        for (const ravik::PlanEntry& e : todo) {
            open.insert(e.id);
            to_do.append(py::bytes(ravik::entry_record(e)));
        }
        for (const ravik::LoggedResult& r : logged)
            if (!open.count(r.id) && r.result.ok) done.append(py::bytes(ravik::log_record(r.id, r.result)));
        return py::make_tuple(to_do, done, !logged.empty());
    });
    m.def("logged_records", [](py::bytes path) {
        std::vector<ravik::LoggedResult> logged;
        if (!ravik::read_log(path.cast<std::string>(), logged)) throw py::value_error("manifest: cannot read log");
        py::dict out;
        for (const ravik::LoggedResult& r : logged) out[py::int_(r.id)] = py::bytes(ravik::log_record(r.id, r.result));
        return out;
    });
    py::class_<PythonPlanner>(m, "Planner", "A streamed plan of a folder or a tree (ravik.dask).")
        .def(py::init([](const std::string& kind, py::bytes in, py::bytes out, const ravik::Options& o, bool in_place,
                         bool update, int shard_index, int shard_count) {
                 return new PythonPlanner(kind, in.cast<std::string>(), out.cast<std::string>(), o, in_place, update,
                                          shard_index, shard_count);
             }),
             py::arg("kind"), py::arg("input_dir"), py::arg("output_dir"), py::arg("options"), py::arg("in_place"),
             py::arg("update") = false, py::arg("shard_index") = 1, py::arg("shard_count") = 1)
        .def("start_error", &PythonPlanner::start_error)
        .def("take", &PythonPlanner::take)
        .def("error", &PythonPlanner::error)
        .def("skipped", &PythonPlanner::skipped);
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
