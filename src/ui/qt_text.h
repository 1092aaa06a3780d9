#pragma once

#include <QFontMetrics>
#include <QString>
#include <QWidget>
#include <string>

// The stores and the engine speak UTF-8 std::string; the widgets QString.
inline QString q(const std::string& text) { return QString::fromStdString(text); }

// A width of `count` average characters in the widget's font, as the layout
// asks for widths in characters.
inline int chars(const QWidget* widget, int count) {
    return QFontMetrics(widget->font()).averageCharWidth() * count;
}
