#include "helpers/viewcaster/ConsentAlert.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vessik {

ConsentAlert::Answer ConsentAlert::run(const Content& content, const std::function<void()>& shown) {
    QDialog dialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
    dialog.setWindowTitle(QString::fromStdString(content.message));
    auto* layout = new QVBoxLayout(&dialog);

    auto* message = new QLabel(QString::fromStdString(content.message));
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    layout->addWidget(message);
    if (!content.informative.empty()) {
        auto* informative = new QLabel(QString::fromStdString(content.informative));
        informative->setWordWrap(true);
        informative->setTextFormat(Qt::PlainText);  // names and titles are other programs' text
        informative->setMaximumWidth(420);
        layout->addWidget(informative);
    }

    QComboBox* popup = nullptr;
    if (!content.choices.empty()) {
        popup = new QComboBox;
        popup->setFixedSize(320, 28);
        for (const auto& choice : content.choices) popup->addItem(QString::fromStdString(choice));
        layout->addWidget(popup);
    }

    if (!content.note.empty()) {
        auto* note = new QLabel(QString::fromStdString(content.note));
        note->setWordWrap(true);
        note->setFixedWidth(360);
        note->setMinimumHeight(32);
        note->setTextFormat(Qt::PlainText);
        layout->addWidget(note);
    }

    Answer answer;
    auto* row = new QHBoxLayout;
    row->addStretch();
    std::vector<QPushButton*> buttons;
    for (std::size_t i = 0; i < content.buttons.size(); ++i) {
        // "&" is a letter here, not a mnemonic: "Screen & System Audio Recording…" keeps it.
        auto* button = new QPushButton(QString::fromStdString(content.buttons[i]).replace('&', QStringLiteral("&&")));
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &answer, i] {
            answer.button = static_cast<int>(i);
            dialog.done(QDialog::Accepted);
        });
        row->addWidget(button);
        buttons.push_back(button);
    }
    layout->addLayout(row);
    if (!buttons.empty()) {
        buttons.front()->setDefault(true);
        buttons.front()->setFocus();
    }
    // Escape and closing the window both answer with the first button.
    answer.button = 0;

    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    if (shown) shown();
    dialog.exec();
    if (popup) answer.choice = popup->currentIndex();
    return answer;
}

}  // namespace vessik
