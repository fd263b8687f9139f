/*
 * Fonts are measured into base units, and those scale dialog units to whole pixels through MulDiv.
 */
#include "uilib/qt/dialog_units.h"

#include <QApplication>
#include <QFontMetrics>
#include <QString>
#include <cstdint>

namespace qt_views {

QFont DialogFont(const ns_QVCommCtrl::DialogTemplate& dialog) {
  QFont font(QString::fromStdString(dialog.fontFace));
  // With no positive point size the font keeps Qt's default size.
  if (dialog.fontPoints > 0) font.setPointSize(dialog.fontPoints);
  return font;
}

QFont HubFont() {
  QFont font = QApplication::font();
  // The server information dialog's, as every template's.
  if (const ns_QVCommCtrl::DialogTemplate* dialog = ns_QVCommCtrl::FindDialogTemplate(25503)) {
    // Just the family changes; the size stays the application's.
    font.setFamily(QString::fromStdString(dialog->fontFace));
  }
  return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
  static const QString kLetters =
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const QFontMetrics metrics(font);
  DialogBaseUnits units;
  // Adding 26, half of 52, rounds the average to the nearest pixel: an advance of 350 gives 376 /
  // 52 = 7.
  units.x = (metrics.horizontalAdvance(kLetters) + 26) / 52;
  units.y = metrics.height();
  // A font that measures nothing (no fonts at all) must still give a usable layout.
  if (units.x <= 0) units.x = 1;
  if (units.y <= 0) units.y = 1;
  return units;
}

int MulDiv(int value, int numerator, int denominator) {
  if (denominator == 0) return -1;  // as Win32 answers
  // 64 bits hold the product of any two ints.
  const std::int64_t product = static_cast<std::int64_t>(value) * numerator;
  const std::int64_t half = denominator / 2;
  // The sign is set aside and the magnitude rounded, so halves go away from zero: -7 * 6 / 4
  // becomes (42 + 2) / 4 = 11, returned as -11.
  const bool negative = (product < 0) != (denominator < 0);
  const std::int64_t magnitude = (product < 0 ? -product : product) + (half < 0 ? -half : half);
  const std::int64_t quotient = magnitude / (denominator < 0 ? -denominator : denominator);
  return static_cast<int>(negative ? -quotient : quotient);
}

QRect ToPixels(const CRect& rect, DialogBaseUnits units) {
  const int left = MulDiv(rect.left, units.x, 4);
  const int top = MulDiv(rect.top, units.y, 8);
  const int right = MulDiv(rect.right, units.x, 4);
  const int bottom = MulDiv(rect.bottom, units.y, 8);
  // The width is the distance between rounded edges, so neighbours sharing an edge still meet.
  // With units.x 7, edges 1 and 3 become 2 and 5, a width of 3, though 2 units alone convert to 4.
  return QRect(left, top, right - left, bottom - top);
}

QSize ToPixels(int width, int height, DialogBaseUnits units) {
  return QSize(MulDiv(width, units.x, 4), MulDiv(height, units.y, 8));
}

}  // namespace qt_views
