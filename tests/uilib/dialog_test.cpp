// Dialogs built from their templates: the controls where the templates put them, list box calls
// from other threads carried out on the owner thread, modal runs answered by a driver with data
// exchange, address fields over their placeholders.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/window.h>
#include "uilib/uilib.h"

namespace {

using namespace ns_QVCommCtrl;

// ---- templates

struct ControlCase {
  int dialog;
  int id;
  ControlKind kind;
  CRect rect;  // x, y, x + width, y + height in dialog units
  bool visible;
  // True when the style has no WS_DISABLED, so this states the inverse of the style bit, while
  // visible follows WS_VISIBLE directly.
  bool enabled;
  const char* text;
};

constexpr ControlKind kButton = ControlKind::kPushButton;
constexpr ControlKind kDefault = ControlKind::kDefPushButton;
constexpr ControlKind kLabel = ControlKind::kLabel;
constexpr ControlKind kEdit = ControlKind::kEdit;
constexpr ControlKind kList = ControlKind::kListBox;
constexpr ControlKind kFrame = ControlKind::kFrame;

// The three dialogs as their resource tables give them.
const ControlCase kControls[] = {
    {25503, 25101, kLabel, {6, 3, 72, 11}, true, true, "连接信息列表"},
    {25503, 25100, kList, {5, 14, 241, 150}, true, true, ""},
    {25503, 25105, kButton, {167, 155, 235, 167}, true, true, "清空信息显示列表"},
    {25503, 25104, kLabel, {7, 167, 85, 175}, true, true, "当前连接的设备列表"},
    {25503, 25102, kList, {5, 178, 236, 259}, true, true, ""},
    {25503, 25015, kButton, {167, 264, 235, 276}, true, true, "断开选中的连接"},
    {25500, 1, kDefault, {5, 82, 55, 96}, true, true, "OK"},
    {25500, 2, kButton, {130, 81, 180, 95}, true, true, "Cancel"},
    {25500, 25502, kLabel, {11, 31, 46, 39}, true, true, "本机IP地址"},
    {25500, 25501, kEdit, {53, 29, 156, 41}, false, false, ""},
    {25504, 1, kDefault, {11, 105, 53, 116}, true, true, "OK"},
    {25504, 2, kButton, {128, 105, 170, 116}, true, true, "Cancel"},
    {25504, 25514, kLabel, {14, 11, 62, 19}, true, true, "主服务器IP地址"},
    {25504, 25506, kEdit, {64, 9, 171, 21}, false, false, ""},
    {25504, 25016, kLabel, {14, 30, 62, 38}, true, true, "备服务器IP地址"},
    {25504, 25017, kEdit, {64, 28, 171, 40}, false, false, ""},
    {25504, 25507, kLabel, {14, 50, 49, 58}, true, true, "本机IP地址"},
    {25504, 25508, kEdit, {64, 47, 170, 59}, false, false, ""},
    {25504, 25509, kLabel, {14, 72, 49, 80}, true, true, "本机设备名"},
    {25504, 25510, kEdit, {64, 69, 170, 81}, true, true, ""},
    {25504, 25511, kLabel, {14, 93, 56, 101}, false, true, "本机预卷时间"},
    {25504, 25512, kEdit, {65, 91, 90, 103}, false, false, ""},
    {25504, 25513, kLabel, {94, 93, 102, 101}, false, true, "秒"},
    {25504, 25013, kLabel, {106, 93, 128, 101}, false, true, "控制口"},
    {25504, 25014, kFrame, {133, 91, 179, 103}, false, false, ""},
};

// Works in two passes. The first looks up each row of kControls by dialog and id. The second
// compares whole dialogs, and its control counts (4, 6 and 15, the same as the rows per dialog
// above) expose a template control that has no row in the table.
TEST(DialogTemplates, EveryControlIsWhereItsTableSays) {
  for (const ControlCase& c : kControls) {
    const DialogTemplate* dialog = FindDialogTemplate(c.dialog);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(dialog, nullptr) << c.dialog;
    const ControlTemplate* control = dialog->FindControl(c.id);
    ASSERT_NE(control, nullptr) << c.dialog << "/" << c.id;
    EXPECT_EQ(control->kind, c.kind) << c.id;
    EXPECT_EQ(control->rect, c.rect) << c.id;
    EXPECT_EQ((control->style & WS_VISIBLE) != 0, c.visible) << c.id;
    EXPECT_EQ((control->style & WS_DISABLED) == 0, c.enabled) << c.id;
    EXPECT_EQ(control->text, c.text) << c.id;
    // List boxes must carry both bits, so the masked value is compared with the whole mask; a
    // plain nonzero test would pass with just one of them.
    if (c.kind == kList) {
      EXPECT_EQ(control->style & (LBS_NOTIFY | LBS_NOINTEGRALHEIGHT),
                LBS_NOTIFY | LBS_NOINTEGRALHEIGHT);
      // A sorted box would place lines by their text, and an index would no longer follow the
      // order of the AddString calls.
      EXPECT_EQ(control->style & LBS_SORT, 0u);
    }
    if (c.kind == kEdit) {
      EXPECT_NE(control->style & ES_AUTOHSCROLL, 0u) << c.id;
    }
  }
  struct DialogCase {
    int id;
    int width, height;
    std::size_t controls;
    DWORD style;
  };
  // The style bits shared by all three dialogs. 25500 and 25504 add DS_MODALFRAME to them, 25503
  // does not.
  const DWORD popup = DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  for (const DialogCase& d :
       {DialogCase{25500, 187, 96, 4, popup | DS_MODALFRAME}, DialogCase{25503, 246, 280, 6, popup},
        DialogCase{25504, 187, 116, 15, popup | DS_MODALFRAME}}) {
    const DialogTemplate* dialog = FindDialogTemplate(d.id);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->width, d.width);
    EXPECT_EQ(dialog->height, d.height);
    EXPECT_EQ(dialog->controls.size(), d.controls);
    // Compares the whole style word, so an extra bit fails as well as an absent one. The control
    // styles above are checked bit by bit instead.
    EXPECT_EQ(dialog->style, d.style) << d.id;
    EXPECT_EQ(dialog->fontFace, "Times New Roman");
    EXPECT_EQ(dialog->fontPoints, 9);
  }
  EXPECT_EQ(FindDialogTemplate(25503)->caption, "Dialog");
  // An unknown id gives a null pointer, so callers have to test the result before using it.
  EXPECT_EQ(FindDialogTemplate(12345), nullptr);
}

// The documents fail in turn for: no content, an array at the top, dialogs given as an object, a
// dialog with just an id, a size of one number, an unknown style name, two controls with id 5, an
// unknown control kind, and a negative height. From the size case on, the rest of each document is
// complete, so the named defect is what gets it refused.
TEST(DialogTemplates, AMalformedDocumentIsRefusedWithAReason) {
  const char* documents[] = {
      "",
      "[1, 2]",
      R"({"dialogs": {}})",
      R"({"dialogs": [{"id": 1}]})",
      R"({"dialogs": [{"id": 1, "name": "x", "size": [10], "caption": "", "style": [],
          "font": {"face": "f", "points": 9}, "controls": []}]})",
      R"({"dialogs": [{"id": 1, "name": "x", "size": [10, 10], "caption": "", "style": ["WS_BOGUS"],
          "font": {"face": "f", "points": 9}, "controls": []}]})",
      R"({"dialogs": [{"id": 1, "name": "x", "size": [10, 10], "caption": "", "style": [],
          "font": {"face": "f", "points": 9}, "controls": [
            {"id": 5, "kind": "label", "rect": [0, 0, 1, 1], "text": "", "style": []},
            {"id": 5, "kind": "label", "rect": [0, 0, 1, 1], "text": "", "style": []}]}]})",
      R"({"dialogs": [{"id": 1, "name": "x", "size": [10, 10], "caption": "", "style": [],
          "font": {"face": "f", "points": 9}, "controls": [
            {"id": 5, "kind": "slider", "rect": [0, 0, 1, 1], "text": "", "style": []}]}]})",
      R"({"dialogs": [{"id": 1, "name": "x", "size": [10, -3], "caption": "", "style": [],
          "font": {"face": "f", "points": 9}, "controls": []}]})",
  };
  for (const char* document : documents) {
    // Declared inside the loop so that a reason left over from the previous document cannot
    // satisfy the check below.
    std::string error;
    EXPECT_FALSE(ParseDialogTemplates(document, error).has_value()) << document;
    EXPECT_FALSE(error.empty()) << document;
  }
}

// ---- a view that records what it is told and on which thread

struct ViewLog {
  // Held by Add for both vectors. The tests read the vectors without it, which works because a
  // worker that could cause events has been joined by then.
  std::mutex mutex;
  std::vector<std::string> events;
  // Runs parallel to events: threads[i] is the thread that recorded events[i]. Add pushes to both
  // under one lock to keep the indexes matched.
  std::vector<std::thread::id> threads;

  void Add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    threads.push_back(std::this_thread::get_id());
  }
};

// Turns each notification into one short line, such as "add 25102 0 text" for box, index and text,
// so that a test can compare the whole sequence, order included, with a single vector.
class RecordingView : public DialogView {
 public:
  explicit RecordingView(ViewLog& log) : log_(log) {}
  void OnCreated(const DialogState& state) override {
    log_.Add("created " + std::to_string(state.templateId));
  }
  void OnDestroyed() override { log_.Add("destroyed"); }
  void OnShown(bool visible) override { log_.Add(visible ? "shown" : "hidden"); }
  void OnTopMostChanged(bool topmost) override { log_.Add(topmost ? "topmost" : "not topmost"); }
  void OnCaptionChanged(const std::string& caption) override { log_.Add("caption " + caption); }
  void OnListReset(int id) override { log_.Add("reset " + std::to_string(id)); }
  void OnListLineAdded(int id, int index, const std::string& text) override {
    log_.Add("add " + std::to_string(id) + " " + std::to_string(index) + " " + text);
  }
  void OnListLineDeleted(int id, int index) override {
    log_.Add("delete " + std::to_string(id) + " " + std::to_string(index));
  }
  void OnListSelectionChanged(int id, int index) override {
    log_.Add("select " + std::to_string(id) + " " + std::to_string(index));
  }

 private:
  // A reference, so the log must outlive the view. The tests declare the log before the dialog,
  // which makes it the last to be destroyed.
  ViewLog& log_;
};

// Installs a recording view for every dialog created during one test.
class ScopedRecordingViews {
 public:
  explicit ScopedRecordingViews(ViewLog& log) {
    // The setter hands back the factory it replaces, which is kept for the destructor. The lambda
    // holds the log by reference, and each dialog gets a view of its own writing to that same log.
    previous_ = SetDialogViewFactory([&log](CQVDialog&) -> std::unique_ptr<DialogView> {
      return std::make_unique<RecordingView>(log);
    });
  }
  // Puts the earlier factory back, so no dialog created later can reach a log that has gone out of
  // scope.
  ~ScopedRecordingViews() { SetDialogViewFactory(std::move(previous_)); }

 private:
  DialogViewFactory previous_;
};

// The server information dialog's shape: two list boxes bound by data exchange.
class ListDialog : public CQVDialog {
 public:
  ListDialog() : CQVDialog(25503) {}
  void DoDataExchange(CDataExchange* pDX) override {
    CQVDialog::DoDataExchange(pDX);
    // Ties the member to the template's list box with this id. Before the exchange has run the
    // member has no window, and its calls return LB_ERR.
    DDX_Control(pDX, 25102, m_listDevice);
    DDX_Control(pDX, 25100, m_listLinkInfo);
  }
  BOOL OnCommand(UINT id) override {
    // The clear button is answered here and reported as handled with TRUE; other ids go on to the
    // base class.
    if (id == 25105) {
      m_listLinkInfo.ResetContent();
      return TRUE;
    }
    return CQVDialog::OnCommand(id);
  }
  CQVListBox m_listDevice;
  CQVListBox m_listLinkInfo;
};

TEST(Dialog, ModelessDialogStartsHiddenWithTheTemplateControls) {
  ViewLog log;
  ScopedRecordingViews views(log);
  // Declared after the log and the factory guard, so it is destroyed first, while both still
  // exist.
  ListDialog dialog;
  // Called before Create on purpose: an unbound list box answers with LB_ERR, and the expected log
  // at the end has no line for this call.
  EXPECT_EQ(dialog.m_listDevice.AddString("before the window"), LB_ERR);
  ASSERT_TRUE(dialog.Create(nullptr));
  // Create leaves the window hidden, and the caller has to show it. That is why "shown" is a
  // separate event after "created" in the log.
  EXPECT_FALSE(dialog.IsWindowVisible());
  EXPECT_EQ(dialog.GetWindowText(), "Dialog");
  for (const ControlCase& c : kControls) {
    if (c.dialog != 25503) continue;
    CRect rect;
    ASSERT_TRUE(dialog.GetDlgItemRect(c.id, &rect)) << c.id;
    // The rectangle comes back in the template's dialog units, with no scaling to pixels.
    EXPECT_EQ(rect, c.rect) << c.id;
  }
  EXPECT_EQ(dialog.GetState().controls.size(), 6u);
  EXPECT_TRUE(dialog.m_listDevice.IsBound());
  // Zero means bound but empty, whereas an unbound box gives LB_ERR, so the two states can be told
  // apart.
  EXPECT_EQ(dialog.m_listDevice.GetCount(), 0);

  // The result is the visibility before the call, not success. FALSE is right here because the
  // dialog was hidden.
  EXPECT_FALSE(dialog.ShowWindow(SW_SHOW));
  // SWP_NOMOVE and SWP_NOSIZE make the four zeros irrelevant, so just the topmost state changes.
  // The window rectangle checked below therefore still has the template's size of 246 by 280.
  EXPECT_TRUE(dialog.SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_TRUE(dialog.IsWindowVisible());
  EXPECT_TRUE(dialog.IsTopMost());
  EXPECT_EQ(dialog.GetState().windowRect, CRect(0, 0, 246, 280));

  dialog.m_listLinkInfo.AddString("one");
  // The click has gone through OnCommand by the time the call returns, so the box can be checked
  // for emptiness on the next line without pumping messages.
  EXPECT_TRUE(dialog.ClickButton(25105));
  EXPECT_EQ(dialog.m_listLinkInfo.GetCount(), 0);
  EXPECT_FALSE(dialog.ClickButton(25100));  // a list box is not a button
  dialog.DestroyWindow();
  // Destroying the window unbinds the member again: the result goes from a count back to LB_ERR.
  EXPECT_EQ(dialog.m_listDevice.GetCount(), LB_ERR);
  // The full list also proves absences: neither the AddString before Create nor the refused click
  // on the list box left an event.
  const std::vector<std::string> expected = {"created 25503",   "shown",       "topmost",
                                             "add 25100 0 one", "reset 25100", "destroyed"};
  EXPECT_EQ(log.events, expected);
}

// The test thread creates the dialog and so owns it. The worker makes the list box calls, and
// these are carried out while the owner pumps messages.
TEST(Dialog, ListBoxCallsFromAnotherThreadRunOnTheOwner) {
  ViewLog log;
  ScopedRecordingViews views(log);
  ListDialog dialog;
  ASSERT_TRUE(dialog.Create(nullptr));
  const std::thread::id owner = std::this_thread::get_id();

  // Written by the worker and read by the test thread after the join, so it needs no lock. The
  // checks then run on the test thread.
  struct Results {
    int added[3];
    int remaining, selected, selection, count, text_length;
    std::string text;
  } r{};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    CQVListBox& list = dialog.m_listDevice;
    r.added[0] = list.AddString("10.0.0.7(Socket:1)");
    r.added[1] = list.AddString("10.0.0.8(Socket:2)");
    r.added[2] = list.AddString("10.0.0.9(Socket:3)");
    r.remaining = list.DeleteString(0);
    r.selected = list.SetCurSel(1);
    r.selection = list.GetCurSel();
    r.count = list.GetCount();
    r.text_length = list.GetText(1, r.text);
    // Set last, so the owner keeps pumping until every call above has its answer.
    done = true;
  });
  // The owner must pump before it joins. Joining straight away would block both threads, the
  // worker waiting for its call to be carried out and the owner waiting for the worker.
  while (!done)
    qv::PumpMessages(5);
  worker.join();

  EXPECT_EQ(r.added[0], 0);
  EXPECT_EQ(r.added[1], 1);
  EXPECT_EQ(r.added[2], 2);
  EXPECT_EQ(r.remaining, 2);
  EXPECT_EQ(r.selected, 1);
  EXPECT_EQ(r.selection, 1);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.text, "10.0.0.9(Socket:3)");
  EXPECT_EQ(r.text_length, static_cast<int>(r.text.size()));
  // Three adds, one delete and one selection. GetCurSel, GetCount and GetText change nothing and
  // leave no event.
  const std::vector<std::string> expected = {"created 25503",
                                             "add 25102 0 10.0.0.7(Socket:1)",
                                             "add 25102 1 10.0.0.8(Socket:2)",
                                             "add 25102 2 10.0.0.9(Socket:3)",
                                             "delete 25102 0",
                                             "select 25102 1"};
  EXPECT_EQ(log.events, expected);
  // The worker made the calls, yet the view must have been told of each change on the owner's
  // thread.
  for (const std::thread::id& thread : log.threads)
    EXPECT_EQ(thread, owner);

  // Once the window is gone a call from elsewhere fails at once instead of waiting.
  dialog.DestroyWindow();
  int after = 0;
  std::thread late([&] { after = dialog.m_listDevice.AddString("late"); });
  // Joined without pumping, so this would hang if the call still waited for the owner.
  late.join();
  EXPECT_EQ(after, LB_ERR);
}

// Follows one selection through deletions before it and on it, then tries indexes past the end.
TEST(Dialog, ListSelectionFollowsDeletedLines) {
  ListDialog dialog;
  ASSERT_TRUE(dialog.Create(nullptr));
  CQVListBox& list = dialog.m_listLinkInfo;
  for (const char* line : {"a", "b", "c", "d"})
    list.AddString(line);
  // The lines are a, b, c, d, so index 2 selects "c".
  EXPECT_EQ(list.SetCurSel(2), 2);
  EXPECT_EQ(list.DeleteString(0), 3);
  EXPECT_EQ(list.GetCurSel(), 1);  // "c" moved up
  // The box holds b, c, d at this point; removing index 1 takes out "c" and leaves b, d.
  EXPECT_EQ(list.DeleteString(1), 2);
  EXPECT_EQ(list.GetCurSel(), LB_ERR);  // the selected line itself went
  // With two lines left, indexes 5 and 7 are out of range. Both calls return LB_ERR, and the first
  // line is still "b" afterwards.
  EXPECT_EQ(list.DeleteString(5), LB_ERR);
  EXPECT_EQ(list.SetCurSel(7), LB_ERR);
  EXPECT_EQ(list.GetText(0), "b");
  EXPECT_EQ(list.ResetContent(), 0);
  EXPECT_EQ(list.GetCount(), 0);
}

// ---- a modal dialog answered by a driver: the client parameter dialog's shape

class ClientDialog : public CQVDialog {
 public:
  ClientDialog() : CQVDialog(25504) {}
  void DoDataExchange(CDataExchange* pDX) override {
    CQVDialog::DoDataExchange(pDX);
    DDX_Text(pDX, 25510, m_strClientName);
    // An integer member: the exchange writes it as decimal text and, on the way back, makes
    // UpdateData fail if the text is not a whole number.
    DDX_Text(pDX, 25512, m_nClientPreTime);
  }
  BOOL OnInitDialog() override {
    CQVDialog::OnInitDialog();
    SetWindowText(QVTranslate("IDS_SETCLIENT_TITLE", 0, 1));
    // The field takes its text from the member at this moment, so the addresses have to be set
    // before the dialog is created or run.
    CreateOver(m_ctrlServerIP, 25506, m_strServerIP);
    CreateOver(m_ctrlClientIP, 25508, m_strClientIP);
    UpdateData(FALSE);
    return TRUE;
  }
  void OnOK() override {
    // A failed exchange returns before the addresses are read and before EndDialog, so the dialog
    // stays open and both address members keep their values.
    if (!UpdateData(TRUE)) return;
    // The address fields are not part of DoDataExchange, so their texts are fetched by hand, while
    // the window still exists.
    m_ctrlServerIP.GetAddress(m_strServerIP);
    m_ctrlClientIP.GetAddress(m_strClientIP);
    EndDialog(IDOK);
  }

  std::string m_strServerIP;
  std::string m_strClientIP;
  CQVIPAddressCtrl m_ctrlServerIP;
  CQVIPAddressCtrl m_ctrlClientIP;
  std::string m_strClientName;
  int m_nClientPreTime = 0;

 private:
  // Puts an address field in the place of a hidden, disabled edit control, using that control's
  // rectangle and id. Afterwards a lookup by the id finds the address field, so the rectangle has
  // to be read before Create.
  void CreateOver(CQVIPAddressCtrl& control, int placeholder, const std::string& address) {
    CRect rect;
    GetDlgItemRect(placeholder, &rect);
    control.Create(WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, rect, this, placeholder);
    control.SetAddress(address);
  }
};

// DoModal blocks this thread, so the driver plays the user from inside the run. The members set
// first must show up in the controls, and the texts the driver enters must come back in the
// members after OK.
TEST(Dialog, DoModalIsAnsweredByTheDriverWithDataExchange) {
  ClientDialog dialog;
  dialog.m_strServerIP = "10.1.0.1";
  dialog.m_strClientIP = "10.1.0.20";
  dialog.m_strClientName = "Ingest 3";
  dialog.m_nClientPreTime = 5;

  // A copy of the state taken during the run, because the window no longer exists once DoModal has
  // returned.
  DialogState seen;
  ScopedThreadDialogDriver driver(MakeDialogDriver([&](CQVDialog& running) {
    seen = running.GetState();
    running.SetDlgItemText(25510, "Ingest 4");
    // The spaces around the address are deliberate: they must come back untrimmed in
    // m_strServerIP.
    running.SetDlgItemText(25506, " 10.1.0.2 ");
    // Runs OnOK, which moves the data into the members and ends the dialog.
    EXPECT_TRUE(running.ClickButton(IDOK));
  }));
  EXPECT_EQ(dialog.DoModal(), IDOK);

  // What the driver found: the members in the controls, the address fields over the
  // placeholders, visible, with the placeholders' ids and places.
  EXPECT_TRUE(seen.visible);
  EXPECT_EQ(seen.templateId, 25504);
  // Compared with the translated text rather than a literal, so the check holds in whichever
  // language is active.
  EXPECT_EQ(seen.caption, QVTranslate("IDS_SETCLIENT_TITLE", 0, 1));
  ASSERT_NE(seen.FindControl(25510), nullptr);
  EXPECT_EQ(seen.FindControl(25510)->text, "Ingest 3");
  EXPECT_EQ(seen.FindControl(25512)->text, "5");
  const ControlState* server = seen.FindControl(25506);
  ASSERT_NE(server, nullptr);
  // The kind shows that the id now leads to the address field and not to the edit control beneath
  // it.
  EXPECT_EQ(server->kind, ControlKind::kIPAddress);
  EXPECT_EQ(server->text, "10.1.0.1");
  EXPECT_TRUE(server->IsVisible());
  EXPECT_EQ(server->rect, CRect(64, 9, 171, 21));

  // What the dialog gave back: the typed texts as entered, the rest unchanged.
  EXPECT_EQ(dialog.m_strClientName, "Ingest 4");
  EXPECT_EQ(dialog.m_strServerIP, " 10.1.0.2 ");
  EXPECT_EQ(dialog.m_strClientIP, "10.1.0.20");
  EXPECT_EQ(dialog.m_nClientPreTime, 5);
  EXPECT_FALSE(qv::IsWindow(dialog.GetSafeHwnd()));
}

// One dialog object goes through four runs. Its members carry over from one to the next, so the
// kept name and the zero also show that a cancelled run writes nothing back.
TEST(Dialog, ModalEndingsOtherThanOK) {
  ClientDialog dialog;
  dialog.m_strClientName = "kept";
  {
    // Enters "typed" and then cancels. Since cancelling does not go through OnOK, the text does
    // not reach the member.
    ScopedThreadDialogDriver driver(MakeAnswerDriver({{{25510, "typed"}}, IDCANCEL}));
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(dialog.m_strClientName, "kept");
  }
  {
    // A driver that returns without ending the dialog cancels it.
    ScopedThreadDialogDriver driver(MakeDialogDriver([](CQVDialog&) {}));
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  }
  {
    // Not a whole number: OK is refused with a message box and the dialog stays open.
    std::vector<std::string> boxes;
    // The sink holds boxes by reference, so it is removed right after the run, before the vector
    // goes out of scope.
    SetMessageBoxSink([&](const MessageBoxRequest& request) {
      boxes.push_back(request.text);
      return IDOK;
    });
    ScopedThreadDialogDriver driver(MakeDialogDriver([](CQVDialog& running) {
      running.SetDlgItemText(25510, "renamed");
      running.SetDlgItemText(25512, "12abc");
      // OnOK stops at the failed exchange of "12abc", which the two checks below confirm. The
      // driver then has to cancel to finish the run.
      running.ClickButton(IDOK);
      EXPECT_TRUE(running.IsWindowVisible());
      EXPECT_FALSE(running.HasEnded());
      running.ClickButton(IDCANCEL);
    }));
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    SetMessageBoxSink(nullptr);
    EXPECT_EQ(boxes, std::vector<std::string>{QVTranslate("IDS_QVCOMMCTRL_ENTERINTEGER", 0, 1)});
    EXPECT_EQ(dialog.m_nClientPreTime, 0);
  }
  {
    // No driver at all: cancelled, and the reason is on stderr.
    ScopedThreadDialogDriver none(nullptr);
    // The driver of the thread and this one are set separately, so both have to be cleared to
    // reach the case without a driver. The old one is put back at the end of the block.
    const auto previous = SetDialogDriver(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no dialog driver"), std::string::npos);
    SetDialogDriver(previous);
  }
}

TEST(Dialog, AddressFieldGivesBackWhatWasEnteredUnchecked) {
  ClientDialog dialog;
  ASSERT_TRUE(dialog.Create(nullptr));
  struct Case {
    const char* text;
    // The number of dot-separated parts that are not empty, four at most: "10..0." has 10 and 0
    // and gives 2, "not an address" is a single part and gives 1, and "1.2.3.4.5" stops at 4.
    int filled;
  };
  for (const Case& c : {Case{"192.168.1.20", 4}, Case{"10..0.", 2}, Case{"", 0},
                        Case{"not an address", 1}, Case{"1.2.3.4.5", 4}}) {
    dialog.m_ctrlServerIP.SetAddress(c.text);
    // Starts out filled so that the empty case proves the string is overwritten and not just left
    // alone.
    std::string address = "stale";
    EXPECT_EQ(dialog.m_ctrlServerIP.GetAddress(address), c.filled) << c.text;
    EXPECT_EQ(address, c.text);
  }
  // Created once per dialog window.
  EXPECT_FALSE(dialog.m_ctrlServerIP.Create(WS_CHILD, CRect(), &dialog, 25506));
  CWnd not_a_dialog;
  CQVIPAddressCtrl orphan;
  // The parent has to be a dialog; a plain CWnd is refused and the field stays without a window.
  EXPECT_FALSE(orphan.Create(WS_CHILD, CRect(), &not_a_dialog, 1));
  std::string address = "stale";
  // Without a window the call still clears the caller's string and reports no filled parts.
  EXPECT_EQ(orphan.GetAddress(address), 0);
  EXPECT_EQ(address, "");
}

}  // namespace
