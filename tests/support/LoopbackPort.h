#pragma once

namespace vessik::test {

// A TCP port on 127.0.0.1 that the kernel just handed out and took back: free for a server
// under test to take. 0 when none could be had.
int freeTcpPort();

}  // namespace vessik::test
