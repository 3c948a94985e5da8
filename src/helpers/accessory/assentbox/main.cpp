// assentbox: asks the person at the console to confirm one accessory operation in a guarded
// window and prints exactly one JSON result.
#include "helpers/accessory/assentbox/AssentboxMain.h"
#include "helpers/accessory/assentbox/ConsoleProbe.h"

int main(int argc, char** argv) {
    const vessik::assentbox::SeatConsoleProbe console;
    return vessik::assentbox::assentboxMain(argc, argv, {&console, false, {}});
}
