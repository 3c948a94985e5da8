#pragma once

#include <map>
#include <string>
#include <vector>

#include "helpers/accessory/beaconseek/AccessoryCandidate.h"

namespace vessik::beaconseek {

// The bookkeeping of one search, apart from the Bonjour client that feeds it: which services
// are being resolved (at most 32, each once), what each resolved service offers, and whether
// the search failed. A service is named by its identity on the network (instance, type, domain).
class Browser {
public:
    static constexpr std::size_t kMostServices = 32;
    static constexpr std::size_t kMostCandidates = 32;

    enum class Found {
        admitted,  // new: resolve it
        known,     // already being resolved
        full,      // 32 services are being resolved: ignored
    };

    Found serviceFound(const std::string& service);
    // Frees the service's place and drops whatever it had offered.
    void serviceRemoved(const std::string& service);
    // Recomputes the service's offer; a service not being resolved, or one that is no
    // accessory, leaves the results unchanged.
    void serviceResolved(const std::string& service, const ResolvedService& resolved);
    void searchNotStarted() { m_failed = true; }

    bool failed() const { return m_failed; }
    bool resolving(const std::string& service) const;
    const std::vector<std::string>& services() const { return m_services; }

    // The offers of every resolved service, at most 32; within one service in address order.
    std::vector<Candidate> finish() const;

private:
    std::vector<std::string> m_services;
    std::map<std::string, std::vector<Candidate>> m_results;
    bool m_failed = false;
};

}  // namespace vessik::beaconseek
