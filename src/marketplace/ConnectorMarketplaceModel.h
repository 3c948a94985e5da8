#pragma once

#include <string>

#include <QObject>

// The MCP marketplace for the state directory: no work until its sheet asks for it.
namespace vessik {

class ConnectorMarketplaceModel : public QObject {
    Q_OBJECT

public:
    explicit ConnectorMarketplaceModel(std::string directory, QObject* parent = nullptr);

    const std::string& directory() const { return m_directory; }

private:
    std::string m_directory;
};

}  // namespace vessik
