#pragma once

#include <QLabel>

// Plain text that fits the width it is given, however long it is: one line cut with "…", or up to
// `maximumLines` lines broken anywhere a word is too long, the last one cut with "…". It never
// asks for more width than a few characters, so a 10,000-character name cannot push the controls
// beside it out of view. The text stays selectable where the label allows it.
namespace vessik {

class FittedText : public QLabel {
public:
    explicit FittedText(int maximumLines = 1, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_full; }
    int maximumLines() const { return m_maximumLines; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_maximumLines > 1; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The lines shown at `width`: at most `maximumLines`, the last elided when text is left over.
    QStringList fitted(int width) const;
    void refit();

    QString m_full;
    int m_maximumLines;
};

}  // namespace vessik
