#include <QApplication>

#include "app/QuitSignal.h"
#include "app/VessikConnectorApp.h"
#include "platform/background/InBackground.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Vessik Connector");
    // Asked to quit during a bundle check, the copy must end in time, not when the check ends.
    vessik::abandonLongWorkAtQuit(application);
    vessik::VessikConnectorApp::prepareLocalization();
    vessik::VessikConnectorApp connector(
        [] { return vessik::ConnectorModel::standardEnvironment(QCoreApplication::arguments()); });
    // Another copy that takes over asks this one to quit: the same orderly quit as the menu's.
    vessik::QuitSignal quitSignal;
    QObject::connect(&quitSignal, &vessik::QuitSignal::requested, &connector,
                     [&connector] { connector.delegate().quitUI(); });
    connector.showMainWindow();
    return application.exec();
}
