// Pools of confined workers for the Python module. A pool forks its first
// workers when it is made, in the calling thread (a fork while another
// thread holds a lock of an allocator could leave the child waiting on it),
// starts another when a conversion finds none idle, and keeps each for the
// next conversion: a worker is forked once, not per picture.
#include "pool.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "io/io.h"
#include "sandbox/sandbox.h"

namespace py = pybind11;

namespace ravik_python {

namespace {

// The signal state of a worker forked from Python: the interpreter's
// handlers are of no use there, and Ctrl-C at the terminal reaches the
// whole process group, where the parent alone decides what happens.
void enter_worker() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo != SIGKILL && signo != SIGSTOP) sigaction(signo, &dfl, nullptr);
    }
    signal(SIGINT, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The options of a pool's workers: the CPUs shared among them.
ravik::Options shared_out(const ravik::Options& options, int workers) {
    ravik::Options shared = options;
    if (shared.threads == 0) shared.threads = ravik::codec_threads(workers);
    return shared;
}

}  // namespace

class SandboxPool {
public:
    SandboxPool(const ravik::Options& options, const std::vector<ravik::PlanEntry>& entries,
                const std::vector<std::string>& read_trees, int workers)
        : options_(shared_out(options, workers)),
          confinement_(ravik::sandbox::access_for(entries, options, read_trees), ravik::sandbox::probe_support()) {
        for (int i = 0; i < workers; ++i) {
            ravik::sandbox::WorkerProcess w;
            if (!w.start(options_, confinement_, nullptr, enter_worker)) break;
            idle_.push_back(std::move(w));
        }
    }

    ~SandboxPool() {
        const std::lock_guard<std::mutex> lock(mutex_);
        leave_inherited();
    }

    std::string note() const { return ravik::sandbox::support_note(confinement_.in_effect()); }

    void close() {
        std::vector<ravik::sandbox::WorkerProcess> idle;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            leave_inherited();
            idle.swap(idle_);
        }
    }

    // The conversion of source into the destinations, each an output of
    // the pool's options (its number in output_variants), by an idle
    // worker, or by a new one, from one decode. A worker that ended while
    // idle (killed from outside) is replaced and the job sent again; one
    // that ends during the job fails the outputs it has not replied for, as
    // a dead worker fails its entries in the CLI.
    std::vector<ravik::Result> convert(const ravik::Source& source, const std::vector<size_t>& outputs,
                                       const std::vector<ravik::Destination>& destinations) {
        ravik::sandbox::Task task;
        task.in_memory = source.in_memory();
        task.input_path = source.name();
        task.input_data = source.data();
        task.input_size = source.size();
        task.outputs.clear();
        std::vector<std::string> paths;
        for (size_t k = 0; k < outputs.size(); ++k) {
            paths.push_back(destinations[k].is_buffer() ? std::string() : destinations[k].name());
            task.outputs.push_back({outputs[k], paths.back()});
        }
        std::vector<std::vector<uint8_t>> bytes(outputs.size());
        std::vector<ravik::Result> results(outputs.size());
        size_t replied = 0;
        for (int attempt = 0;; ++attempt) {
            ravik::sandbox::WorkerProcess w = take();
            const bool reused = w.running();
            if (!reused && !w.start(options_, confinement_, nullptr, enter_worker)) {
                for (ravik::Result& r : results)
                    ravik::fail(r, "run: cannot start a worker for " + source.name(), ravik::errno_text(errno));
                return results;
            }
            const bool sent = w.send(task);
            // A worker still on the job at its deadline is killed, as the CLI kills it.
            const auto deadline = deadline_from_now();
            bool late = false;
            while (sent && replied < outputs.size()) {
                if (!replied_in_time(w, deadline)) {
                    late = true;
                    break;
                }
                if (!w.receive(results[replied], destinations[replied].is_buffer() ? &bytes[replied] : nullptr)) break;
                ++replied;
            }
            if (late) {
                w.stop(paths);
                for (size_t k = replied; k < outputs.size(); ++k)
                    results[k] = ravik::timed_out(source.name(), options_.timeout);
                break;
            }
            if (replied == outputs.size()) {
                give_back(std::move(w));
                break;
            }
            const ravik::sandbox::Loss loss = w.stop(paths);
            if (!sent && reused && attempt == 0) continue;
            for (size_t k = replied; k < outputs.size(); ++k) results[k] = ravik::sandbox::lost_entry(source.name(), loss);
            break;
        }
        for (size_t k = 0; k < replied; ++k)
            if (results[k].ok && destinations[k].is_buffer())
                destinations[k].buffer()->insert(destinations[k].buffer()->end(), bytes[k].begin(), bytes[k].end());
        return results;
    }

private:
    // The deadline of a job sent now, with the options' timeout.
    std::chrono::steady_clock::time_point deadline_from_now() const {
        return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(std::max(0.0, options_.timeout)));
    }

    // Whether the worker's next reply (or its end) comes before the
    // deadline; always without a timeout.
    bool replied_in_time(const ravik::sandbox::WorkerProcess& w,
                         std::chrono::steady_clock::time_point deadline) const {
        if (options_.timeout <= 0) return true;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count() + 1;
            if (left <= 0) return false;
            pollfd fd = {w.reply_fd(), POLLIN, 0};
            const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return true;  // the receive tells what happened
        }
    }

    // In a child forked from the process that made the pool, the workers
    // are the parent's: the child lets go of them and starts its own.
    void leave_inherited() {
        if (getpid() == owner_) return;
        for (ravik::sandbox::WorkerProcess& w : idle_) w.forget();
        idle_.clear();
        owner_ = getpid();
    }

    ravik::sandbox::WorkerProcess take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        leave_inherited();
        if (idle_.empty()) return ravik::sandbox::WorkerProcess();
        ravik::sandbox::WorkerProcess w = std::move(idle_.back());
        idle_.pop_back();
        return w;
    }
    void give_back(ravik::sandbox::WorkerProcess w) {
        const std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(w));
    }

    const ravik::Options options_;
    const ravik::sandbox::Confinement confinement_;
    pid_t owner_ = getpid();
    std::mutex mutex_;
    std::vector<ravik::sandbox::WorkerProcess> idle_;
};

SandboxPool* pool_of(py::handle pool) { return pool.is_none() ? nullptr : pool.cast<SandboxPool*>(); }

std::vector<ravik::Result> convert_in(SandboxPool* pool, const ravik::Options& options, const ravik::Source& source,
                                      const std::vector<ravik::Destination>& destinations) {
    std::vector<size_t> outputs(destinations.size());
    for (size_t k = 0; k < outputs.size(); ++k) outputs[k] = k;
    if (pool) return pool->convert(source, outputs, destinations);
    const std::vector<ravik::Options> variants = ravik::output_variants(options);
    std::vector<ravik::OutputTarget> targets;
    for (size_t k = 0; k < destinations.size() && k < variants.size(); ++k)
        targets.push_back({&variants[k], destinations[k]});
    return ravik::convert_outputs(targets, source);
}

ravik::GroupConverter entry_converter(SandboxPool* pool) {
    if (!pool) return nullptr;
    return [pool](const std::vector<const ravik::PlanEntry*>& group) {
        std::vector<size_t> outputs;
        std::vector<ravik::Destination> destinations;
        for (const ravik::PlanEntry* e : group) {
            outputs.push_back(e->output);
            destinations.push_back(ravik::Destination::file(e->output_path));
        }
        return pool->convert(ravik::Source::file(group[0]->input_path), outputs, destinations);
    };
}

void add_sandbox_pool(py::module_& m) {
    py::class_<SandboxPool>(m, "SandboxPool", "Confined worker processes (see ravik.convert's sandbox).")
        .def(py::init([](const ravik::Options& options, const py::list& items, const std::vector<py::bytes>& trees,
                         int workers) {
                 std::vector<ravik::PlanEntry> entries;
                 for (const py::handle h : items) entries.push_back(entry_of(h));
                 std::vector<std::string> read_trees;
                 for (const py::bytes& t : trees) read_trees.push_back(t.cast<std::string>());
                 py::gil_scoped_release unlocked;
                 return new SandboxPool(options, entries, read_trees, workers);
             }),
             py::arg("options"), py::arg("entries"), py::arg("read_trees"), py::arg("workers"))
        .def_property_readonly("note", &SandboxPool::note)
        .def("close", &SandboxPool::close, py::call_guard<py::gil_scoped_release>());
}

}  // namespace ravik_python
