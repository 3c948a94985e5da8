/*
 * Borrows the X connection that Qt already holds instead of opening another; it remains Qt's, so
 * callers must not disconnect it.
 */
#include "platform/x11/ApplicationConnection.h"

#include <QGuiApplication>

namespace vessik::x11 {

xcb_connection_t* applicationConnection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

}  // namespace vessik::x11
