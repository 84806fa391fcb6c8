#pragma once

// Finding a window's controls the way assistive tools do: by accessible name.

#include <QAccessible>
#include <QString>
#include <QWidget>

namespace hrd::test {

// The name assistive tools read for a widget (its accessible name, or what
// the widget's accessibility interface derives, e.g. a button's text).
inline QString accessible_name(QWidget* widget)
{
    if (!widget->accessibleName().isEmpty())
        return widget->accessibleName();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// The child of `root` of type T whose accessible name is `name` (shown or
// not); null when there is none.
template <typename T>
T* named(const QWidget* root, const QString& name)
{
    for (T* widget : root->findChildren<T*>())
        if (accessible_name(widget) == name)
            return widget;
    return nullptr;
}

}  // namespace hrd::test
