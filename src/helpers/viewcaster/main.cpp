#include <string>
#include <vector>

#include "helpers/viewcaster/ViewcasterMain.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return vessik::ViewcasterMain::main(args);
}
