#include <QApplication>

#include "app/QuitSignal.h"
#include "app/VessikConnectorApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Vessik Connector");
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
