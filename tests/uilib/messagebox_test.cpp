// Message boxes: the host's sink gets the box and the call returns at once; without a sink the
// box is one line on stderr. The colour scheme's background colour.
#include <gtest/gtest.h>

#include <vector>

#include <qvelsocketctrl/uilib/messagebox.h>
#include <qvelsocketctrl/uilib/syscolor.h>

namespace {

using namespace ns_QVCommCtrl;

TEST(MessageBox, GoesToTheInstalledSink) {
  std::vector<MessageBoxRequest> shown;
  SetMessageBoxSink([&](const MessageBoxRequest& request) {
    shown.push_back(request);
    return IDCANCEL;
  });
  const int result = QVMessageBox("The server socket could not be created.\r\nFailure code: 98",
                                  nullptr, "Error", 0, 5000);
  SetMessageBoxSink(nullptr);
  EXPECT_EQ(result, IDCANCEL);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Error");
  EXPECT_EQ(shown[0].text, "The server socket could not be created.\r\nFailure code: 98");
  EXPECT_EQ(shown[0].style, 0u);
  EXPECT_EQ(shown[0].timeoutMs, 5000);
}

TEST(MessageBox, WithoutASinkItIsOneLineOnStderr) {
  SetMessageBoxSink(nullptr);
  testing::internal::CaptureStderr();
  const int result = QVMessageBox("first\r\nsecond", nullptr, "Error", 0, 5000);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(printed, "[Error] first / second\n");
}

TEST(SysColor, TheWindowBackgroundIsALightGrey) {
  const COLORREF color = CQVSysCtrlFace::GetDefaultQVSysColor(1);
  EXPECT_EQ(color & 0xff000000u, 0u);
  EXPECT_EQ(GetRValue(color), GetGValue(color));
  EXPECT_EQ(GetGValue(color), GetBValue(color));
  EXPECT_GT(GetRValue(color), 192);
}

}  // namespace
