// A small Qt application with known controls (ax_target_app [TITLE [NAME]]) for the window accessibility tests, run
// with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 so it answers over AT-SPI. It reports every change of its own state as one
// JSON line on standard output, so a test sees an action's effect from the application itself:
//   {"ready":WINDOW}  {"pressed":N}  {"text":"..."}  {"checked":B}  {"volume":V}  {"focus":"NAME"}
// and takes commands on standard input, one per line:
//   hang MS     blocks its main thread for MS milliseconds (an application that stopped answering)
//   dialog      opens a modal dialog
//   toggle      toggles the check box itself (as the local user would)
//   minimize    minimises the window
//   buttons N   adds N more buttons, in groups of 50
//   freeze      paints nothing more on exposure: a part of the window uncovered later shows only what the
//               X server kept of it (replies {"frozen":true})
// It ends when its standard input closes.
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

void report(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
}

// Drops the window's exposures, so that the application never paints what the server asks for.
class ExposureDrop : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Expose; }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The class in WM_CLASS, which is the identifier the window targets give it.
    QApplication::setApplicationName(argc > 2 ? QString::fromUtf8(argv[2]) : QStringLiteral("formfiller"));

    QWidget window;
    window.setWindowTitle(argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("Order form"));
    window.resize(420, 520);
    auto* layout = new QVBoxLayout(&window);

    auto* heading = new QLabel("Fill in the order");
    layout->addWidget(heading);

    int pressed = 0;
    auto* add = new QPushButton("Add one");
    QObject::connect(add, &QPushButton::clicked, [&pressed] { report({{"pressed", ++pressed}}); });
    layout->addWidget(add);

    auto* note = new QLineEdit;
    note->setAccessibleName("Note");
    QObject::connect(note, &QLineEdit::textChanged, [](const QString& text) { report({{"text", text}}); });
    layout->addWidget(note);

    auto* password = new QLineEdit;
    password->setAccessibleName("Login");
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(password);

    auto* apiKey = new QLineEdit;
    apiKey->setAccessibleName("Access");
    apiKey->setAccessibleDescription("API Key");
    layout->addWidget(apiKey);

    auto* remember = new QCheckBox("Remember me");
    QObject::connect(remember, &QCheckBox::toggled, [](bool on) { report({{"checked", on}}); });
    layout->addWidget(remember);

    auto* volume = new QSlider(Qt::Horizontal);
    volume->setAccessibleName("Volume");
    volume->setRange(0, 50);
    volume->setValue(10);
    QObject::connect(volume, &QSlider::valueChanged, [](int value) { report({{"volume", value}}); });
    layout->addWidget(volume);

    auto* disabled = new QPushButton("Not now");
    disabled->setEnabled(false);
    layout->addWidget(disabled);

    auto* tabbed = new QPushButton("Tab\there");
    layout->addWidget(tabbed);

    auto* list = new QListWidget;
    list->setAccessibleName("Items");
    list->addItems({"Apples", "Pears"});
    list->setMaximumHeight(60);
    layout->addWidget(list);

    auto* more = new QVBoxLayout;
    layout->addLayout(more);

    QObject::connect(&application, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
        if (now) report({{"focus", now->accessibleName().isEmpty() ? now->objectName() : now->accessibleName()}});
    });

    ExposureDrop dropExposures;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QApplication::exit(0);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("hang ", 0) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(5))));
            } else if (line == "dialog") {
                QTimer::singleShot(0, &window, [&window] {
                    QDialog dialog(&window);
                    dialog.setWindowTitle("Confirm order");
                    auto* box = new QVBoxLayout(&dialog);
                    box->addWidget(new QPushButton("Send"));
                    dialog.setModal(true);
                    dialog.exec();
                });
            } else if (line == "toggle") {
                remember->toggle();
            } else if (line == "freeze") {
                window.windowHandle()->installEventFilter(&dropExposures);
                report({{"frozen", true}});
            } else if (line == "minimize") {
                window.showMinimized();
            } else if (line.rfind("buttons ", 0) == 0) {
                const int count = std::stoi(line.substr(8));
                // In groups of 50, so that no element has more children than a listing reads.
                QWidget* group = nullptr;
                for (int i = 0; i < count; ++i) {
                    if (i % 50 == 0) {
                        group = new QWidget;
                        new QVBoxLayout(group);
                        group->layout()->setSpacing(0);
                        more->addWidget(group);
                    }
                    auto* button = new QPushButton(QString("Extra %1").arg(i + 1));
                    button->setMaximumHeight(2);
                    group->layout()->addWidget(button);
                }
                report({{"buttons", count}});
            }
        }
    });

    window.show();
    QTimer::singleShot(200, [&window] { report({{"ready", static_cast<qint64>(window.winId())}}); });
    return QApplication::exec();
}
