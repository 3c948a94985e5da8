#include "app/ConnectorAppDelegate.h"

namespace vessik {

ConnectorAppDelegate::ConnectorAppDelegate(QObject* parent) : QObject(parent) {}

}  // namespace vessik
