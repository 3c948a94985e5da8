#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>

#include "updates/ConnectorUpdater.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace vessik {

class UILocalizedText;

// The small panel that shows the updater's state and offers its one next step: download,
// install or check again. Its texts follow the widget's locale (the chosen interface language
// under a UILanguageEnvironment); the release notes come in that language or not at all.
class ConnectorUpdateCard : public QFrame {
    Q_OBJECT

public:
    explicit ConnectorUpdateCard(ConnectorUpdater* updater, QWidget* parent = nullptr);

    ConnectorUpdater* updater() const { return m_updater; }
    // The release notes for the widget's locale: "zh" for Chinese, "en" for any other.
    QString notes() const;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void render();
    void retitle();

    QPointer<ConnectorUpdater> m_updater;
    QLabel* m_headline;
    UILocalizedText* m_message;
    QLabel* m_notes;
    QLabel* m_reason;
    QProgressBar* m_progress;
    QPushButton* m_install;
    QPushButton* m_download;
    QPushButton* m_check;
};

}  // namespace vessik
