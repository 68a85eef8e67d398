// Reading a whole file through a descriptor already opened and checked, so that the bytes come
// from the object that was examined and not from whatever the path names by then.
#pragma once

#include <optional>

#include "sentrel/trust/config.h"

namespace sentrel {

// Everything from offset 0 to end of file, with no size limit; absent on a read error.
// Interrupted reads are retried; the descriptor's own position is neither used nor moved.
[[nodiscard]] std::optional<Bytes> readWholeFile(int fd);

}  // namespace sentrel
