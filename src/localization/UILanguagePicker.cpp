#include "localization/UILanguagePicker.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>

#include "localization/UICatalogTranslator.h"
#include "localization/UILanguageChoice.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"

namespace vessik {

UILanguagePicker::UILanguagePicker(QWidget* parent) : UILanguagePicker(UserDefaults::standard(), parent) {}

UILanguagePicker::UILanguagePicker(UserDefaults& defaults, QWidget* parent) : QWidget(parent), m_defaults(defaults) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_symbol = new QLabel(this);
    m_symbol->setObjectName("settings.languageSymbol");
    m_symbol->setFixedSize(16, 16);
    m_title = new QLabel(this);
    m_combo = new QComboBox(this);
    m_combo->setObjectName("settings.language");
    for (const auto choice : UILanguageChoice::allCases()) m_combo->addItem(QString(), QString(choice.rawValue()));
    layout->addWidget(m_symbol);
    layout->addWidget(m_title);
    layout->addWidget(m_combo, 1);
    m_title->setBuddy(m_combo);
    retranslate();

    m_shownValue = storedValue();
    showStoredValue();
    connect(m_combo, &QComboBox::activated, this, [this](int index) {
        m_defaults.set(UILanguageChoice::kPreferenceKey, m_combo->itemData(index).toString().toStdString());
    });
    connect(&m_defaults, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == UILanguageChoice::kPreferenceKey) storedValueChanged();
    });
}

void UILanguagePicker::setSymbol(const QIcon& symbol) { m_symbol->setPixmap(symbol.pixmap(16, 16)); }

QString UILanguagePicker::storedValue() const {
    return QString::fromStdString(m_defaults.string(UILanguageChoice::kPreferenceKey).value_or("system"));
}

void UILanguagePicker::showStoredValue() {
    // A stored value that is no choice selects nothing.
    m_combo->setCurrentIndex(m_combo->findData(m_shownValue));
}

void UILanguagePicker::storedValueChanged() {
    const QString value = storedValue();
    if (value == m_shownValue) return;
    m_shownValue = value;
    showStoredValue();
    if (isVisible()) NotificationCenter::defaultCenter().post(UILanguageChoice::kChanged);
}

void UILanguagePicker::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void UILanguagePicker::retranslate() {
    m_title->setText(UICatalogTranslator::key("语言"));
    m_combo->setAccessibleName(m_title->text());
    // Language names read the same in every language; only the first option is translated.
    for (int index = 0; index < m_combo->count(); ++index) {
        const auto choice = UILanguageChoice::allCases()[static_cast<std::size_t>(index)];
        m_combo->setItemText(index, choice == UILanguageChoice::system ? UICatalogTranslator::key(choice.title())
                                                                       : QString::fromUtf8(choice.title()));
    }
}

}  // namespace vessik
