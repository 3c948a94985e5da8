#pragma once

#include <chrono>
#include <memory>

namespace vessik::beaconseek {

class Browser;

// The one Bonjour search of a run, on the Avahi client library: browses the accessories'
// service type in "local" and resolves what it finds, feeding the Browser. A service appears
// once per interface and protocol; each appearance is resolved to its IPv4 address, and the
// service's addresses are those of all its resolved appearances.
class AvahiSearch {
public:
    explicit AvahiSearch(Browser& browser);
    ~AvahiSearch();  // stops every browser and resolver
    AvahiSearch(const AvahiSearch&) = delete;
    AvahiSearch& operator=(const AvahiSearch&) = delete;

    // Searches for `duration`, or less once the search has failed.
    void run(std::chrono::milliseconds duration);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace vessik::beaconseek
