#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "localization/UILocale.h"

namespace vessik {

class UserDefaults;

// Applied to each top-level window: gives the window (and so every widget in it) the locale of
// the stored interface-language choice, follows changes of that choice and of the system
// locale, and loads the shared catalog in the background when the window appears.
class UILanguageEnvironment : public QObject {
    Q_OBJECT

public:
    struct System {
        std::function<std::vector<std::string>()> preferredLanguages;
        std::function<std::optional<std::string>()> region;
    };
    static System standardSystem();

    explicit UILanguageEnvironment(QWidget* window);
    UILanguageEnvironment(QWidget* window, UserDefaults& defaults, System system);

    // The environment's current locale: "zh-Hans", "en_<region>" or "en".
    const UILocale& locale() const { return m_locale; }
    int systemGeneration() const { return m_systemGeneration; }

    // The system's current locale changed: compute the locale again.
    void systemLocaleChanged();

signals:
    void localeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply();

    QPointer<QWidget> m_window;
    UserDefaults& m_defaults;
    System m_system;
    UILocale m_locale;
    int m_systemGeneration = 0;
};

}  // namespace vessik
