// Dialog units to pixels: Windows' rounding and the base units of the dialogs' font.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>

#include "uilib/qt/dialog_units.h"

namespace {

using qt_views::DialogBaseUnits;
using qt_views::MulDiv;
using qt_views::ToPixels;

TEST(MulDiv, RoundsHalfAwayFromZero) {
  struct Case {
    int value, numerator, denominator, expected;
  };
  const Case cases[] = {
      {5, 7, 4, 9},     // 8.75
      {6, 7, 4, 11},    // 10.5 up
      {-6, 7, 4, -11},  // -10.5 away from zero
      {3, 13, 8, 5},    // 4.875
      {4, 13, 8, 7},    // 6.5 up
      {0, 7, 4, 0},    {100000, 30000, 3, 1000000000},
      {1, 1, 0, -1},  // Win32's answer to a zero divisor
  };
  for (const Case& c : cases)
    EXPECT_EQ(MulDiv(c.value, c.numerator, c.denominator), c.expected)
        << c.value << "*" << c.numerator << "/" << c.denominator;
}

TEST(ToPixels, EachEdgeIsConvertedAlone) {
  const DialogBaseUnits units{7, 14};
  // The device list of the server information dialog: 5,178 231x81 dialog units.
  const QRect list = ToPixels(CRect(5, 178, 236, 259), units);
  EXPECT_EQ(list.left(), 9);      // 8.75
  EXPECT_EQ(list.top(), 312);     // 311.5
  EXPECT_EQ(list.width(), 404);   // 413 - 9
  EXPECT_EQ(list.height(), 141);  // 453 (453.25) - 312
  EXPECT_EQ(ToPixels(246, 280, units), QSize(431, 490));
}

TEST(BaseUnits, ComeFromTheFontsLettersAndHeight) {
  QFont font(QStringLiteral("Times New Roman"));
  font.setPointSize(9);
  const DialogBaseUnits units = qt_views::BaseUnitsOf(font);
  const QFontMetrics metrics(font);
  EXPECT_EQ(units.y, metrics.height());
  // The letters' average advance, rounded to the nearest pixel.
  const double average = metrics.horizontalAdvance(QStringLiteral(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                         52.0;
  EXPECT_LE(std::abs(units.x - average), 0.5);
  EXPECT_GT(units.x, 0);
}

TEST(BaseUnits, TheDialogFontIsAMetricCompatibleSerif) {
  QFont font(QStringLiteral("Times New Roman"));
  font.setPointSize(9);
  const QString family = QFontInfo(font).family();
  // Liberation Serif has Times New Roman's widths (fonts-liberation, installed by ./qv setup).
  EXPECT_TRUE(family == QStringLiteral("Times New Roman") ||
              family == QStringLiteral("Liberation Serif"))
      << family.toStdString();
}

}  // namespace
