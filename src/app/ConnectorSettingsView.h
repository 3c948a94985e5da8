#pragma once

#include <QPointer>
#include <QWidget>

class QCheckBox;

#include "updates/ConnectorUpdater.h"

namespace vessik {

class UILanguageEnvironment;

// The settings form: the language picker and its note, the two update switches and their
// note, and the update card.
class ConnectorSettingsView : public QWidget {
    Q_OBJECT

public:
    explicit ConnectorSettingsView(ConnectorUpdater* updater, QWidget* parent = nullptr);

    UILanguageEnvironment* languageEnvironment() const { return m_environment; }

    static constexpr int kWidth = 460;

protected:
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void retranslate();
    void showUpdaterState();
    void fitHeight();

    QPointer<ConnectorUpdater> m_updater;
    UILanguageEnvironment* m_environment = nullptr;
    QCheckBox* m_automatic = nullptr;
    QCheckBox* m_autoDownload = nullptr;
};

}  // namespace vessik
