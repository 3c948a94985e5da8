#pragma once

#include <QWidget>

namespace vessik {

class ConnectorModel;
class UILanguageEnvironment;

// The one main window ("connector"): the home view for the model under the language
// environment; it announces each appearance.
class ConnectorMainWindow : public QWidget {
    Q_OBJECT

public:
    explicit ConnectorMainWindow(ConnectorModel* model, QWidget* parent = nullptr);

    UILanguageEnvironment* languageEnvironment() const { return m_environment; }

    static constexpr int kMinimumWidth = 660;
    static constexpr int kIdealWidth = 720;
    static constexpr int kMinimumHeight = 650;
    static constexpr int kIdealHeight = 760;

signals:
    void appeared();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    UILanguageEnvironment* m_environment = nullptr;
};

}  // namespace vessik
