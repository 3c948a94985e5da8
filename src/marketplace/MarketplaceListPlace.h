#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>

class QScrollArea;
class QWidget;

namespace vessik {

// A scrolling list's place across a publish of the model: how far it is scrolled, and the control
// in it that has the focus. A publish disables the list's buttons while an operation runs, and
// a focused button that is disabled hands the focus on to the next one, which the scroll area
// then scrolls into view, button after button down to the end of the list. A publish may also
// make the rows anew. Held before the list changes and restored after, the place stays put: the
// focus waits on the list itself while its control is disabled or gone, and goes back to that
// control, or to the one of the same name in the item of the same identity, once it is usable.
class MarketplaceListPlace {
public:
    // `itemProperty` is the dynamic property that holds an item's identity on its card or row.
    MarketplaceListPlace(QScrollArea* area, QByteArray itemProperty);

    void hold();
    void restore();
    // The list shown is another one (a new search): it starts from its top.
    void startOver();
    // The scroll position to come back to, while a restore is still due.
    int wantedPosition() const { return m_position; }

private:
    QWidget* control(const QString& item, const QString& name) const;

    QScrollArea* m_area;
    QByteArray m_itemProperty;
    int m_position = 0;
    QString m_item;
    QString m_control;
    bool m_focusWaiting = false;
};

}  // namespace vessik
