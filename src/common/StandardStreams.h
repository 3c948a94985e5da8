#pragma once

namespace vessik {

// Puts a read-only /dev/null on any of descriptors 0, 1 and 2 that a caller left closed, before
// the program opens anything: otherwise the next file or socket it opens would take that number
// and receive its reply. A reply to such a placeholder fails like a write to a vanished reader.
void holdStandardStreams();

}  // namespace vessik
