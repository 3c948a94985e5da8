#pragma once

#include <exception>

// The process has begun to quit. Long work off the main thread (hashing a bundle, walking
// folders) looks here between its steps and gives up, because the exit waits for the threads
// that run it. Set once by the application; helper programs never set it.
namespace vessik {

// Thrown by work that gave up because the process quits; whatever it would have answered no
// longer matters to anyone.
class WorkAbandoned : public std::exception {
public:
    const char* what() const noexcept override { return "abandoned: the process quits"; }
};

void markProcessQuitting() noexcept;
bool processQuitting() noexcept;
// Throws WorkAbandoned once the process quits.
void abandonIfQuitting();

}  // namespace vessik
