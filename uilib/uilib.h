// The user-interface and text library in one include: translation and format-safe display
// texts, message boxes, the colour scheme, dialogs and their controls, the view and driver seams.
// See each header for its thread rules.
#pragma once

#include "uilib/dialog.h"
#include "uilib/dialog_driver.h"
#include "uilib/dialog_state.h"
#include "uilib/dialog_template.h"
#include "uilib/dialog_view.h"
#include "uilib/format.h"
#include "uilib/ipaddress.h"
#include "uilib/listbox.h"
#include "uilib/messagebox.h"
#include "uilib/syscolor.h"
#include "uilib/translate.h"
#include "uilib/ui_types.h"
