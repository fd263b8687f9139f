// Dialog units to pixels, as Windows lays out a dialog template: the horizontal base unit is the
// average width of the dialog font's Latin letters, the vertical one the font's height; a point
// (x, y) in dialog units lies at (x * baseX / 4, y * baseY / 8) pixels, each edge rounded alone.
// Plain functions; font metrics need a QGuiApplication, so call them on its thread.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

#include <qvelsocketctrl/uilib/dialog_template.h>
#include <qvelsocketctrl/uilib/ui_types.h>

namespace qt_views {

struct DialogBaseUnits {
  int x = 0;  // pixels per 4 horizontal dialog units
  int y = 0;  // pixels per 8 vertical dialog units
};

// The template's font (face and points), as the dialog shows it.
QFont DialogFont(const ns_QVCommCtrl::DialogTemplate& dialog);
// The application's font in the family the hub's dialogs are drawn in (their templates'), for
// the message boxes and a host's own windows, so that one family shows throughout.
QFont HubFont();
// The base units of a font: Windows' rule, (advance of "A".."Z" "a".."z" + 26) / 52 and the
// font's height.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// value * numerator / denominator rounded half away from zero (Win32 MulDiv).
int MulDiv(int value, int numerator, int denominator);
// A rectangle in dialog units (left, top, right, bottom) in pixels.
QRect ToPixels(const CRect& rect, DialogBaseUnits units);
// A size in dialog units in pixels.
QSize ToPixels(int width, int height, DialogBaseUnits units);

}  // namespace qt_views
