#include "companion/ledger/LedgerText.h"

#include <mutex>

namespace vessik {

namespace {

std::mutex& localizerMutex() {
    static std::mutex mutex;
    return mutex;
}

LedgerText::Localizer& currentLocalizer() {
    static LedgerText::Localizer localizer;
    return localizer;
}

}  // namespace

void LedgerText::setLocalizer(Localizer localizer) {
    const std::lock_guard lock(localizerMutex());
    currentLocalizer() = std::move(localizer);
}

std::string LedgerText::localized(const std::string& source) {
    Localizer localizer;
    {
        const std::lock_guard lock(localizerMutex());
        localizer = currentLocalizer();
    }
    // Called outside the lock so a localizer may itself take time or reenter.
    return localizer ? localizer(source) : source;
}

}  // namespace vessik
