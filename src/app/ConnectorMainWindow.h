#pragma once

#include <functional>

#include <QWidget>

#include "supervision/RecordRules.h"

namespace vessik {

class ConnectorHomeView;
class ConnectorModel;
class UILanguageEnvironment;

// The one main window ("connector"): the home view for the model under the language
// environment; it announces each appearance.
class ConnectorMainWindow : public QWidget {
    Q_OBJECT

public:
    // `clock` drives the pairing card's timeline; the system clock when empty.
    explicit ConnectorMainWindow(ConnectorModel* model, QWidget* parent = nullptr,
                                 std::function<TimePoint()> clock = {});

    UILanguageEnvironment* languageEnvironment() const { return m_environment; }
    ConnectorHomeView* homeView() const { return m_home; }

    static constexpr int kMinimumWidth = 660;
    static constexpr int kIdealWidth = 720;
    static constexpr int kMinimumHeight = 650;
    static constexpr int kIdealHeight = 760;

signals:
    void appeared();
    void settingsRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    UILanguageEnvironment* m_environment = nullptr;
    ConnectorHomeView* m_home = nullptr;
};

}  // namespace vessik
