#pragma once

#include "app/ConnectorViewStyle.h"

namespace vessik {

class UILocalizedText;

// How the host is reached, and how many public IPv6 candidates the application sees now.
class ConnectorNetworkCard : public ConnectorCard {
    Q_OBJECT

public:
    explicit ConnectorNetworkCard(QWidget* parent = nullptr);

    void setCandidateCount(std::size_t count);

private:
    void showCandidateCount(std::size_t count);

    std::size_t m_count = 0;
    QWidget* m_light = nullptr;
    UILocalizedText* m_status = nullptr;
};

}  // namespace vessik
