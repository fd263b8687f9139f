// The user-interface and text library in one include: translation and format-safe display
// texts, message boxes, the colour scheme, dialogs and their controls, the view and driver seams.
// See each header for its thread rules.
#pragma once

#include <qvelsocketctrl/uilib/dialog.h>
#include <qvelsocketctrl/uilib/dialog_driver.h>
#include <qvelsocketctrl/uilib/dialog_state.h>
#include <qvelsocketctrl/uilib/dialog_template.h>
#include <qvelsocketctrl/uilib/dialog_view.h>
#include <qvelsocketctrl/uilib/format.h>
#include <qvelsocketctrl/uilib/ipaddress.h>
#include <qvelsocketctrl/uilib/listbox.h>
#include <qvelsocketctrl/uilib/messagebox.h>
#include <qvelsocketctrl/uilib/syscolor.h>
#include <qvelsocketctrl/uilib/translate.h>
#include <qvelsocketctrl/uilib/ui_types.h>
