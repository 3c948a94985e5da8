#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helpers/viewcaster/WindowAX.h"

namespace vessik {

// viewcaster's entry: picks exactly one mode from the arguments (without the program path).
// Probes answer with one plain line or nothing; a line that fits no mode ends silently; the
// desktop stream runs until its own stop path ends the process. Returns the exit status for
// the modes that end here.
class ViewcasterMain {
public:
    static int main(const std::vector<std::string>& args);

private:
    static int runStream(const std::vector<std::string>& args);
    static int runSnapshot(std::int32_t pid, const std::string& bundleID, std::int64_t launchMs);
    static int runWindowAX(WindowAX::Request request);
    static void printLine(const char* text);
};

}  // namespace vessik
