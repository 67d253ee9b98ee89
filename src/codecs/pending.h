// The temporaries being written right now, by every thread of the process,
// for a signal handler that removes them before the process ends.
#ifndef RAVIK_SRC_CODECS_PENDING_H
#define RAVIK_SRC_CODECS_PENDING_H

namespace ravik {

// Records a temporary being written, by its name (copied) in the folder of
// dir_fd; returns the handle to release it with, or -1 when every slot is
// taken (the temporary is then not removed by a signal, only by its sink).
int pending_arm(int dir_fd, const char* name) noexcept;

// Forgets the temporary of a handle from pending_arm (-1 is ignored).
void pending_release(int handle) noexcept;

// Unlinks every recorded temporary. Async-signal-safe.
void pending_remove_all() noexcept;

}  // namespace ravik

#endif
