#pragma once

#include <QString>
#include <QWidget>

class QComboBox;
class QIcon;
class QLabel;

namespace vessik {

class UserDefaults;

// The settings row that chooses the interface language: "语言" with a globe, and the three
// choices. It stores the choice and, when the stored value changes while it is shown, posts
// "Vessik.uiLanguage.changed" so the tray menu rebuilds.
class UILanguagePicker : public QWidget {
    Q_OBJECT

public:
    explicit UILanguagePicker(QWidget* parent = nullptr);
    UILanguagePicker(UserDefaults& defaults, QWidget* parent = nullptr);

    QComboBox* comboBox() const { return m_combo; }
    // The globe in front of the title; the icon theme has none, so the window hands one in.
    void setSymbol(const QIcon& symbol);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    void storedValueChanged();
    void showStoredValue();
    QString storedValue() const;

    UserDefaults& m_defaults;
    QLabel* m_symbol = nullptr;
    QLabel* m_title = nullptr;
    QComboBox* m_combo = nullptr;
    QString m_shownValue;
};

}  // namespace vessik
