#include "updates/ConnectorUpdater.h"

#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"

namespace vessik {

ConnectorUpdater::ConnectorUpdater(std::string directory, bool inspection, QObject* parent)
    : ConnectorUpdater(std::move(directory), inspection, UserDefaults::standard(), parent) {}

ConnectorUpdater::ConnectorUpdater(std::string directory, bool inspection, UserDefaults& defaults, QObject* parent)
    : QObject(parent), m_directory(std::move(directory)), m_inspection(inspection), m_defaults(defaults) {
    connect(&m_defaults, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kAutomaticKey || key == kDownloadKey) emit changed();
    });
}

void ConnectorUpdater::start() {
    if (m_active || m_inspection) return;
    emit willChange();
    m_active = true;
    emit changed();
    if (automatic()) check(false);
}

void ConnectorUpdater::check(bool manual) {
    if (!m_active || m_busy) return;
    if (manual && !m_manuallyChecked) {
        emit willChange();
        m_manuallyChecked = true;
        emit changed();
    }
}

void ConnectorUpdater::offerRelease(Release release) {
    const bool newBuild = !m_release || m_release->build != release.build;
    emit willChange();
    m_release = std::move(release);
    emit changed();
    if (newBuild) NotificationCenter::defaultCenter().post(kAvailable);
}

bool ConnectorUpdater::automatic() const { return m_defaults.boolean(kAutomaticKey).value_or(true); }

void ConnectorUpdater::setAutomatic(bool value) {
    if (value == automatic()) return;
    emit willChange();
    m_defaults.set(kAutomaticKey, value);
}

bool ConnectorUpdater::autoDownload() const { return m_defaults.boolean(kDownloadKey).value_or(false); }

void ConnectorUpdater::setAutoDownload(bool value) {
    if (value == autoDownload()) return;
    emit willChange();
    m_defaults.set(kDownloadKey, value);
}

}  // namespace vessik
