#pragma once

#include "app/ConnectorViewStyle.h"

namespace vessik {

// The three kinds of permission the system may ask for, a button to the system settings, and
// what this window never does on its own.
class ConnectorPermissionsCard : public ConnectorCard {
    Q_OBJECT

public:
    explicit ConnectorPermissionsCard(QWidget* parent = nullptr);

signals:
    void openSystemSettings();

private:
    void permission(const char* symbolName, const char* title, const char* detail);
};

}  // namespace vessik
