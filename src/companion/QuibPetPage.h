#pragma once

#include <functional>
#include <string>

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QVariant>

#include "companion/QuibPetPointer.h"

namespace vessik {

// What the bridge needs of the web view that shows the companion page: run scripts in the page
// and know and move the window it sits in. The web view implements it; tests use a recording
// fake. Held weakly (QPointer) by everything that outlives it.
class QuibPetPage : public QObject {
public:
    // The script's value; an invalid QVariant when it raised or the page went away.
    using Answer = std::function<void(const QVariant&)>;

    explicit QuibPetPage(QObject* parent = nullptr) : QObject(parent) {}

    virtual void evaluate(const std::string& script, Answer answer = {}) = 0;
    virtual bool isHidden() const = 0;
    virtual void setHidden(bool hidden) = 0;
    // The view has a window, and that window is shown and not minimised.
    virtual bool windowVisible() const = 0;
    virtual QRectF windowFrame() const = 0;
    virtual void moveWindow(const QPointF& topLeft) = 0;
    // Hides the window when it is the floating panel; any other window stays.
    virtual void orderOutPanel() = 0;

    QuibPetPointer& pointer() { return m_pointer; }

private:
    QuibPetPointer m_pointer{*this};
};

// Only the Boolean true counts; an error, undefined or anything else is false.
inline bool isScriptTrue(const QVariant& answer) { return answer.typeId() == QMetaType::Bool && answer.toBool(); }

}  // namespace vessik
