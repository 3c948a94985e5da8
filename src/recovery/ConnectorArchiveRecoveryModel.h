#pragma once

#include <string>

#include <QObject>

// Backup-recovery approval for the state directory: no work and no file access until its sheet
// asks for it.
namespace vessik {

class ConnectorArchiveRecoveryModel : public QObject {
    Q_OBJECT

public:
    explicit ConnectorArchiveRecoveryModel(std::string directory, QObject* parent = nullptr);

    const std::string& directory() const { return m_directory; }

private:
    std::string m_directory;
};

}  // namespace vessik
