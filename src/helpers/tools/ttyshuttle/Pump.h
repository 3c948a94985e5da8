#pragma once

#include "common/UniqueFd.h"

namespace vessik::ttyshuttle {

// Relays between the terminal master and standard input, standard output and (framed) descriptor 3
// until the command is gone, then stops it if it still runs. Returns the bridge's exit status.
// `inputQueue` is a read-only descriptor on the slave side, asked only how much input is queued.
int pump(UniqueFd terminal, bool framed, UniqueFd inputQueue);

}  // namespace vessik::ttyshuttle
