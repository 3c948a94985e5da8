// The anchor of the application's idle benchmark: a trivial Qt 6 widget window of about the
// main window's size, shown (or, with "hidden", made and never shown), idling until killed.
//   idle_anchor_window [shown|hidden]
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    const bool shown = argc < 2 || std::strcmp(argv[1], "hidden") != 0;
    QApplication app(argc, argv);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new QLabel(QStringLiteral("Vessik Connector"), &window));
    window.resize(760, 900);
    if (shown) window.show();
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
