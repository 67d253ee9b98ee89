// Conversions in confined worker processes: a hostile file that finds a bug
// in a codec library gets a process that can read its inputs, write its
// outputs and little else.
//
// A worker is forked by the face (CLI or Python) that runs it. Before its
// first job it sets no_new_privs, enters a Landlock domain that lets it read
// the inputs and write the output folders it was given and nothing else,
// and loads a seccomp-bpf filter that allows the system calls a conversion
// makes (reading and writing open descriptors, memory, threads, the clock,
// opening, renaming and removing files, exit) and traps every other one:
// the worker then reports the call to its parent and ends. Faces above, the
// core below: the core knows nothing of this, and the shared library never
// links it.
#ifndef RAVIK_SRC_SANDBOX_SANDBOX_H
#define RAVIK_SRC_SANDBOX_SANDBOX_H

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/io.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "plan/plan.h"

namespace ravik::sandbox {

// What this kernel offers a worker.
struct Support {
    bool filter = false;  // seccomp-bpf with trapping filters
    int landlock = 0;     // the Landlock ABI version, 0 when there is none
    // Why there is no filter when the kernel has one: the process runs
    // under a tool that makes system calls of its own (valgrind).
    bool under_tool = false;
};

// Asks the kernel, without changing anything in this process.
Support probe_support();

// The line the faces print once, on stderr, when workers run with less
// than both ("the workers convert without a sandbox: this system has no
// seccomp filter"); empty when they have both.
std::string support_note(const Support& support);

// What a worker may reach in the file system: paths to read (a file, or a
// folder with everything below it) and paths to write (a folder, to create,
// write, rename and remove files in; or a device or FIFO to write into).
struct Access {
    std::vector<std::string> read;
    std::vector<std::string> write;
    // The nearest existing folder of each output folder not there yet
    // (made as its first entry is handed out): written into beneath.
    std::vector<std::string> make;
    // The formats the conversions read and write, as their names and the
    // inputs' first bytes tell (every format, for a name that tells none):
    // the libraries of those loaded on first use are loaded before the
    // workers are confined, which could not map them after.
    std::vector<FormatCode> formats;
    // Palettes are chosen: PNG's few colours or GIF written (libimagequant
    // loaded too).
    bool quantiser = false;
};

// The access a run's entries need (those to be converted): each input file,
// unless it lies in one of read_trees and is no symbolic link; each output's
// folder, or the output itself when it is a device or FIFO, which is
// written into (an output folder that does not exist yet: the nearest
// folder above it that does); and the options' logo. The formats of the
// inputs' and outputs' names and of the inputs' content, the logo's and
// the options' output format.
Access access_for(const std::vector<PlanEntry>& entries, const Options& options,
                  const std::vector<std::string>& read_trees);

// The confinement of a run's workers, prepared once in the parent: the
// Landlock rules for an Access and the filter's program, and the libraries
// of the Access's formats loaded (in the parent, so that every worker has
// them from its fork). Entered by each worker right after it is forked.
// Without support for a part, that part is left out; without any, entering
// does nothing.
class Confinement {
public:
    // Unconfined: entering does nothing.
    Confinement() = default;
    Confinement(const Access& access, const Support& support);
    ~Confinement();
    Confinement(const Confinement&) = delete;
    Confinement& operator=(const Confinement&) = delete;

    bool filters() const { return !program_.empty(); }
    bool confines_files() const { return ruleset_fd_ >= 0; }
    int ruleset_fd() const { return ruleset_fd_; }
    // What entering gives, for support_note: the support it was made with,
    // less what the kernel then refused to build.
    Support in_effect() const;

    // In the worker, single-threaded, once: no more libraries loaded (one a
    // conversion then needs fails as not loaded), no_new_privs, the Landlock
    // domain, then the filter; a trapped call is written to report_fd as a
    // reply (see WorkerProcess) and ends the process. False when the kernel
    // refuses a part: the worker must then not convert.
    bool enter(int report_fd) const noexcept;

private:
    Support support_;
    int ruleset_fd_ = -1;
    std::vector<sock_filter> program_;
};

// Loads what conversions would otherwise load lazily from absolute paths
// once confined (the time zone, the system's message catalogue, the umask): run in a
// worker before it enters its confinement.
void prepare_worker() noexcept;

// The name of a system call ("openat"), from its number and the audit
// architecture it was made with; "#N" when it has none.
std::string syscall_name(int number, uint32_t arch);

// The conversion a worker runs for each job: ravik::convert, or a test's
// stand-in around it.
using ConvertFunction = Result (*)(const Options&, const Source&, const Destination&);

// One output of a job: its number in output_variants (pipeline.h) of the
// worker's options (0 for options without lists: the options themselves),
// and its file (empty: the encoded bytes come back).
struct TaskOutput {
    size_t output = 0;
    std::string path;
};

// One job: an input file or bytes, into its outputs, from one decode
// (convert_outputs; one output: the worker's convert function); a reply
// for each output, in order.
struct Task {
    bool in_memory = false;
    std::string input_path;               // the file, or the name of the bytes
    const uint8_t* input_data = nullptr;  // the bytes, kept alive until the replies
    size_t input_size = 0;
    std::vector<TaskOutput> outputs{TaskOutput()};
};

// How a worker that did not reply ended.
struct Loss {
    // Killed by the filter, with the call's name when it reported one.
    bool forbidden = false;
    std::string call;
    // Ended because the kernel refused its confinement.
    bool unconfined = false;
};

// The failure of an entry whose worker ended without a reply: "run: worker
// died converting PATH" (with the reason "cannot enter the sandbox" when
// that is why), or, when the filter stopped it, "run: worker stopped
// converting PATH" with the reason "forbidden system call NAME".
Result lost_entry(const std::string& input_name, const Loss& loss);

// A worker process as its parent sees it: one job at a time over a pipe,
// its reply over another. Destroying it kills and reaps the worker.
class WorkerProcess {
public:
    WorkerProcess() = default;
    ~WorkerProcess();
    WorkerProcess(WorkerProcess&& other) noexcept;
    WorkerProcess& operator=(WorkerProcess&& other) noexcept;
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Forks the worker. In it: in_child (the caller's signal state and the
    // like), stdin and stdout on /dev/null, every descriptor other than
    // stderr and its pipes closed, prepare_worker, the confinement, then
    // jobs converted with convert and the options until the job pipe ends.
    // False when no process could be started.
    bool start(const Options& options, const Confinement& confinement, ConvertFunction convert = nullptr,
               const std::function<void()>& in_child = nullptr);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Readable when the reply to the job sent, or the worker's end, is there.
    int reply_fd() const { return replies_.get(); }

    // Hands the worker a job; false when it is gone.
    bool send(const Task& task);
    // Reads the next reply to the job sent, one per output: its result,
    // and in bytes (when given) the encoded picture of an output without a
    // path. False when the worker ended or broke the stream instead; stop()
    // then tells how.
    bool receive(Result& result, std::vector<uint8_t>* bytes = nullptr);
    // Closes the job pipe: the worker ends once it has replied.
    void retire() { jobs_.reset(); }
    bool retired() const { return jobs_.get() < 0; }
    // Sends SIGKILL, for stopping several workers at once before stop().
    void kill_now();
    // Lets go of a worker that is another process's (the copy a forked
    // child inherited): closes the pipe ends here and signals nothing.
    void forget();
    // Kills the worker, reaps it and removes the temporaries it left for
    // the output paths (empty ones aside): nothing it was writing stays half
    // written. Returns how it ended when it had not replied. A reply it
    // sent before can still be received.
    Loss stop(const std::vector<std::string>& output_paths = {});

private:
    pid_t pid_ = -1;
    Fd jobs_;
    Fd replies_;
    int forbidden_call_ = -1;  // reported by the filter's trap
    uint32_t forbidden_arch_ = 0;
};

}  // namespace ravik::sandbox

#endif
