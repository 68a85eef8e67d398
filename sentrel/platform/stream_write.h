// Writing a whole text to a stream whose reader may have gone: a reader that has gone is a failed
// write like a full disk, reported to the caller, and never ends the process by SIGPIPE.
#pragma once

#include <initializer_list>
#include <string_view>

namespace sentrel::platform {

// Writes the pieces to fd in order, as one write while the descriptor takes them whole (so a line
// stays one record on a packet socket and unbroken on a pipe), going on from where an interrupted
// or partial write stopped. Returns 0 once every byte is written, else the errno of the write
// that failed (EPIPE for a reader that has gone). SIGPIPE is held back around the write and the
// one the write raised is taken off again; its disposition is never touched, so that children
// started later still begin with SIGPIPE as this process was given it.
[[nodiscard]] int writeWithoutSigpipe(int fd, std::initializer_list<std::string_view> pieces);

}  // namespace sentrel::platform
