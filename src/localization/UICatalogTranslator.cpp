#include "localization/UICatalogTranslator.h"

#include <QCoreApplication>
#include <QEvent>

#include "localization/UILanguageChoice.h"
#include "localization/UILocalizationCatalog.h"
#include "platform/defaults/UserDefaults.h"

namespace vessik {

UICatalogTranslator::UICatalogTranslator(UserDefaults& defaults, QObject* parent) : QTranslator(parent) {
    connect(&defaults, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == UILanguageChoice::kPreferenceKey) reinstall();
    });
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

UICatalogTranslator* UICatalogTranslator::install() {
    auto* translator = new UICatalogTranslator(UserDefaults::standard(), QCoreApplication::instance());
    QCoreApplication::installTranslator(translator);
    return translator;
}

QString UICatalogTranslator::key(const char* source) { return QCoreApplication::translate(kContext, source); }

QString UICatalogTranslator::translate(const char* context, const char* sourceText, const char*, int) const {
    if (!sourceText || qstrcmp(context, kContext) != 0) return {};
    const UILocale locale = UILanguageChoice::currentLocale();
    if (!locale.isEnglish()) return {};
    const std::string source(sourceText);
    const std::string english = UILocalizationCatalog::shared().localized(source, locale);
    // An empty answer tells Qt to show the key as written.
    return english == source ? QString() : QString::fromStdString(english);
}

bool UICatalogTranslator::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange) reinstall();
    return QTranslator::eventFilter(watched, event);
}

void UICatalogTranslator::reinstall() {
    // Installing posts LanguageChange to every widget, which then asks for its titles again.
    QCoreApplication::removeTranslator(this);
    QCoreApplication::installTranslator(this);
}

}  // namespace vessik
