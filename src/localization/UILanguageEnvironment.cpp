#include "localization/UILanguageEnvironment.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>

#include "localization/UILanguageChoice.h"
#include "localization/UILocalizationCatalog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/background/InBackground.h"

namespace vessik {

UILanguageEnvironment::System UILanguageEnvironment::standardSystem() {
    return {&UILanguageChoice::systemPreferredLanguages, &UILanguageChoice::systemRegion};
}

UILanguageEnvironment::UILanguageEnvironment(QWidget* window)
    : UILanguageEnvironment(window, UserDefaults::standard(), standardSystem()) {}

UILanguageEnvironment::UILanguageEnvironment(QWidget* window, UserDefaults& defaults, System system)
    : QObject(window), m_window(window), m_defaults(defaults), m_system(std::move(system)) {
    connect(&m_defaults, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == UILanguageChoice::kPreferenceKey) apply();
    });
    window->installEventFilter(this);
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
    apply();
}

void UILanguageEnvironment::systemLocaleChanged() {
    ++m_systemGeneration;
    apply();
}

bool UILanguageEnvironment::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange) {
        systemLocaleChanged();
    } else if (watched == m_window && event->type() == QEvent::Show) {
        // The table is read off the main thread unless someone needed it already.
        (void)inBackground([] {
            UILocalizationCatalog::prewarm();
            return true;
        });
    }
    return QObject::eventFilter(watched, event);
}

void UILanguageEnvironment::apply() {
    const UILocale locale = UILanguageChoice::locale(m_defaults.string(UILanguageChoice::kPreferenceKey),
                                                     m_system.preferredLanguages(), m_system.region());
    const bool changed = locale != m_locale;
    m_locale = locale;
    if (m_window) m_window->setLocale(QLocale(QString::fromStdString(locale.identifier)));
    if (changed) emit localeChanged();
}

}  // namespace vessik
