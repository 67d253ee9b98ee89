// "-" as INPUT or OUTPUT: the library works on paths, so piped data goes
// through temporary files in $TMPDIR (or /tmp) that never outlive the
// program.
#ifndef RAVIK_CLI_PIPES_H
#define RAVIK_CLI_PIPES_H

#include <string>

#include "formats/formats.h"

namespace ravik::cli {

// A temporary file, removed when destroyed and also when SIGINT, SIGTERM,
// SIGHUP or SIGPIPE end the program (signals ignored at start stay ignored).
// At most two exist at a time: one for stdin, one for stdout.
class PipeFile {
public:
    PipeFile() = default;
    ~PipeFile() { remove(); }
    PipeFile(const PipeFile&) = delete;
    PipeFile& operator=(const PipeFile&) = delete;

    // Creates an empty file "ravik-XXXXXX" + suffix (mode 0600) and returns
    // its descriptor, which the caller closes; -1 with a message reported on
    // failure.
    int create(const std::string& suffix);
    // Creates a private folder "ravik-XXXXXX" (mode 0700) and makes path()
    // the not yet existing "out" + suffix inside it, for the library to
    // write as it writes any output: no other user can read it meanwhile,
    // and as nothing is replaced it is not synced. The file and the folder
    // go together. False with a message reported on failure.
    bool create_in_private_dir(const std::string& suffix);
    const std::string& path() const { return path_; }
    bool active() const { return slot_ >= 0; }
    void remove();

private:
    void claim_slot(const std::string& dir, const std::string& path, bool private_dir);

    std::string path_;
    int slot_ = -1;
};

// Copies stdin into a new PipeFile whose extension names the format its
// first bytes show (none when they show none), so that the library's
// fallback to the input's format reads the content. Stops at the library's
// input limit, which it then refuses with its own message. False, with a
// message reported, when stdin cannot be read or the file not written.
bool read_stdin(PipeFile& file);

// Copies the file to stdout; false, with a message reported, when it cannot
// be read or stdout refuses the bytes.
bool copy_to_stdout(const std::string& path);

// Whether path names a terminal (/dev/tty, a pseudo-terminal): a
// character device that opens as one, without becoming this process's
// controlling terminal and without waiting.
bool is_terminal(const char* path);

// The format the first bytes of a file show; kFormatNone when it cannot be
// read or shows none.
FormatCode sniff_format(const char* path);

}  // namespace ravik::cli

#endif
