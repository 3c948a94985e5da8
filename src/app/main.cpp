#include <QApplication>

#include "app/VessikConnectorApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Vessik Connector");
    vessik::VessikConnectorApp::prepareLocalization();
    vessik::VessikConnectorApp connector(
        [] { return vessik::ConnectorModel::standardEnvironment(QCoreApplication::arguments()); });
    connector.showMainWindow();
    return application.exec();
}
