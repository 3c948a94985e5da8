#include "helpers/accessory/beaconseek/Browser.h"

#include <algorithm>

namespace vessik::beaconseek {

Browser::Found Browser::serviceFound(const std::string& service) {
    // A known service is checked first, so that it keeps being resolved where it appears again
    // (another interface or protocol) while the list is full.
    if (resolving(service)) return Found::known;
    if (m_services.size() >= kMostServices) return Found::full;
    m_services.push_back(service);
    return Found::admitted;
}

void Browser::serviceRemoved(const std::string& service) {
    m_results.erase(service);
    std::erase(m_services, service);
}

void Browser::serviceResolved(const std::string& service, const ResolvedService& resolved) {
    if (!resolving(service)) return;
    auto candidates = candidatesOf(resolved);
    if (!candidates) return;
    m_results[service] = std::move(*candidates);
}

bool Browser::resolving(const std::string& service) const {
    return std::find(m_services.begin(), m_services.end(), service) != m_services.end();
}

std::vector<Candidate> Browser::finish() const {
    std::vector<Candidate> all;
    for (const auto& [service, candidates] : m_results) {
        for (const auto& candidate : candidates) {
            if (all.size() == kMostCandidates) return all;
            all.push_back(candidate);
        }
    }
    return all;
}

}  // namespace vessik::beaconseek
