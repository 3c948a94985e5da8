#pragma once

#include <optional>
#include <vector>

#include <QLocale>

#include "app/ConnectorViewStyle.h"
#include "supervision/ConnectorDesktopStatus.h"

class QGridLayout;
class QVBoxLayout;

namespace vessik {

class UILocalizedText;

// The paired-devices card: this host's name and its paired physical devices, online first, in
// a grid of as many columns of at least 150 points as the width allows.
class ConnectorBindingsCard : public ConnectorCard {
    Q_OBJECT

public:
    using Device = ConnectorDesktopStatus::Bindings::Device;

    explicit ConnectorBindingsCard(std::optional<ConnectorDesktopStatus::Bindings> bindings, QWidget* parent = nullptr);

    void setBindings(std::optional<ConnectorDesktopStatus::Bindings> bindings);
    const std::optional<ConnectorDesktopStatus::Bindings>& bindings() const { return m_bindings; }

    // Online ones first, then by name as people read names (case-insensitive, numbers by value);
    // names that compare the same are ordered by their code points and then by id, so the order
    // is a strict weak one; devices equal in all of these keep their listed order.
    static std::vector<Device> sortedDevices(std::vector<Device> devices, const QLocale& locale);
    static bool isOnline(const Device& device) { return device.online.value_or(false); }
    // How many columns of at least kMinimumColumn points fit into `width`.
    static int columnsFor(int width);

    static constexpr int kMinimumColumn = 150;
    static constexpr int kColumnSpacing = 18;
    static constexpr int kRowSpacing = 14;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void render();
    void layoutGrid();
    QWidget* deviceCell(const Device& device);

    std::optional<ConnectorDesktopStatus::Bindings> m_bindings;
    QWidget* m_block = nullptr;
    UILocalizedText* m_unconfirmed = nullptr;
    QLabel* m_hostName = nullptr;
    UILocalizedText* m_summary = nullptr;
    QWidget* m_gridHost = nullptr;
    QGridLayout* m_grid = nullptr;
    UILocalizedText* m_noDevices = nullptr;
    UILocalizedText* m_partial = nullptr;
    int m_columns = 0;
};

}  // namespace vessik
