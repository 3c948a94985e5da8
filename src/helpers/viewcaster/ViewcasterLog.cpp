#include "helpers/viewcaster/ViewcasterLog.h"

#include <unistd.h>

#include <QString>

#include "common/JsonLine.h"

namespace vessik {

Q_LOGGING_CATEGORY(lcViewcaster, "vessik.viewcaster", QtFatalMsg)

namespace {

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!lcViewcaster().isWarningEnabled()) return;
    const QString line = qFormatLogMessage(type, context, message);
    writeLine(STDERR_FILENO, line.toStdString());
}

}  // namespace

void installViewcasterMessageHandler() { qInstallMessageHandler(handleMessage); }

}  // namespace vessik
