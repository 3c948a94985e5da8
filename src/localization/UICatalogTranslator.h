#pragma once

#include <QTranslator>

namespace vessik {

class UserDefaults;

// The widgets' own translation of titles (windows, buttons, toggles, alerts), served from the
// same English table as the catalog. Installed once; it re-installs itself when the language
// choice or the system locale changes, so every widget gets a LanguageChange and retitles.
class UICatalogTranslator : public QTranslator {
    Q_OBJECT

public:
    explicit UICatalogTranslator(UserDefaults& defaults, QObject* parent = nullptr);

    // Installs a translator on the application for the standard user defaults.
    static UICatalogTranslator* install();

    // A title given to the widgets as a translatable key.
    static QString key(const char* source);
    static constexpr const char* kContext = "Vessik";

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reinstall();
};

}  // namespace vessik
