#pragma once

#include <QLabel>
#include <QStringList>

// A label for Chinese source texts: shows them through the catalog under the widget's locale
// (under a UILanguageEnvironment, the chosen language) and redraws when that locale changes.
namespace vessik {

class UILocalizedText : public QLabel {
    Q_OBJECT

public:
    explicit UILocalizedText(const QString& source = {}, QWidget* parent = nullptr);

    void setSource(const QString& source);
    void setSources(const QStringList& sources);
    const QStringList& sources() const { return m_sources; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();

    QStringList m_sources;
};

}  // namespace vessik
