// Creates a virtual workspace, prints its display identifier and holds it until standard input
// ends. With "--release" it gives the workspace back itself; otherwise it simply returns.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "helpers/viewcaster/VirtualWorkspace.h"

int main(int argc, char** argv) {
    const bool release = argc > 1 && std::strcmp(argv[1], "--release") == 0;
    uint32_t displayID = 0;
    void* workspace = vessik_workspace_create(0, &displayID, 60);
    if (!workspace) {
        std::printf("none\n");
        return 1;
    }
    std::printf("%u\n", displayID);
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {}
    if (release) vessik_workspace_release(workspace);
    return 0;
}
