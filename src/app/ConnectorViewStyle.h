#pragma once

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vessik {

class UILocalizedText;

// What the main window's views share: the accent colour, the text styles, the card surface and
// the widgets that carry a title key (translated by the widgets' own translator).
namespace ConnectorViewStyle {

// sRGB 0.08, 0.66, 0.66.
QColor accent();

enum class TextStyle { body, title2, title3, headline, callout, calloutBold, caption, captionBold, monospacedCaption };

void applyTextStyle(QWidget* widget, TextStyle style);
// Dimmed text: the secondary colour of the widget's palette.
void makeSecondary(QWidget* widget);
void setTextColor(QWidget* widget, const QColor& colour);

// A catalog-translated sentence in the given style; `secondary` dims it.
UILocalizedText* sentence(const char* source, TextStyle style, bool secondary, QWidget* parent);

// A small drawn symbol in place of the platform's system images.
QIcon symbol(const char* name, const QColor& colour = {}, int size = 16);

}  // namespace ConnectorViewStyle

// A card: a vertical stack on a rounded rectangle, padded; filled with the control-background
// colour unless another fill is given.
class ConnectorCard : public QFrame {
    Q_OBJECT

public:
    ConnectorCard(int padding, int radius, int spacing, QWidget* parent = nullptr);

    QVBoxLayout* stack() const { return m_stack; }
    void setFill(const QColor& fill) {
        m_fill = fill;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_stack;
    int m_radius;
    QColor m_fill;
};

// A title (window, card, button, alert) given to the widgets as a key: re-read on every
// language change.
class ConnectorKeyLabel : public QLabel {
    Q_OBJECT

public:
    explicit ConnectorKeyLabel(const char* key, QWidget* parent = nullptr);
    void setKey(const char* key);
    const char* key() const { return m_key; }

protected:
    void changeEvent(QEvent* event) override;

private:
    const char* m_key;
};

class ConnectorButton : public QPushButton {
    Q_OBJECT

public:
    explicit ConnectorButton(const char* key, QWidget* parent = nullptr);
    void setKey(const char* key);
    const char* key() const { return m_key; }

    // Disabled, with a tooltip saying that its work is not built yet.
    void setUnavailable(bool unavailable);
    bool unavailable() const { return m_unavailable; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retitle();

    const char* m_key;
    bool m_unavailable = false;
};

}  // namespace vessik
