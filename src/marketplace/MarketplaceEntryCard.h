#pragma once

#include <functional>

#include <QFrame>

#include "marketplace/MCPMarketRecords.h"

class QLabel;
class QPushButton;

namespace vessik {

// One catalogue entry: title and version, up to three lines of description, the catalogue name
// and "添加", on a rounded card. Record fields are shown verbatim.
class MarketplaceEntryCard : public QFrame {
    Q_OBJECT

public:
    MarketplaceEntryCard(const MCPMarketEntry& entry, std::function<void()> add, QWidget* parent = nullptr);

    // The choice "添加" installs with: the first supported "remote" one, else the first supported one.
    static std::optional<MCPMarketChoice> preferredChoice(const std::vector<MCPMarketChoice>& choices);

    const MCPMarketEntry& entry() const { return m_entry; }
    void setBusy(bool busy);
    void retranslate();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MCPMarketEntry m_entry;
    QPushButton* m_add = nullptr;
};

}  // namespace vessik
