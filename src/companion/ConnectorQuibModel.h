#pragma once

#include <string>

#include <QObject>

// The companion model as the application uses it: created for the state directory, started
// once, read for `guide`. This stand-in never reaches the runtime's companion interface, so
// every refresh counts as failed and `guide` stays false.
namespace vessik {

class ConnectorQuibModel : public QObject {
    Q_OBJECT

public:
    explicit ConnectorQuibModel(std::string stateDirectory, QObject* parent = nullptr);

    void start();

    bool started() const { return m_started; }
    bool guide() const { return m_guide; }
    const std::string& stateDirectory() const { return m_stateDirectory; }

signals:
    void willChange();
    void changed();

private:
    std::string m_stateDirectory;
    bool m_started = false;
    bool m_guide = false;
};

}  // namespace vessik
