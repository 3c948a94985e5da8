// windowshot WINDOW-ID OUTPUT.png: saves what an X window shows, as scripts/run needs for its
// picture of the main window. Exit 0 on success, 64 for wrong arguments, 1 when nothing was saved.
#include <cstdio>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: windowshot WINDOW-ID OUTPUT.png\n");
        return 64;
    }
    bool ok = false;
    const WId window = QString::fromLocal8Bit(argv[1]).toULongLong(&ok, 0);
    if (!ok || window == 0) {
        std::fprintf(stderr, "windowshot: not a window id: %s\n", argv[1]);
        return 64;
    }
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap picture = screen ? screen->grabWindow(window) : QPixmap();
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "windowshot: could not save window %s\n", argv[1]);
        return 1;
    }
    return 0;
}
