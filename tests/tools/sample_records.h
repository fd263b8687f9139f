// Records for the dissector's tests, built through the record's own text setters. Pure
// functions: any thread.
#pragma once

#include <string>

#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/records.h>

namespace toolstest {

// The identity of the station of the tests (one of no module).
GUID StudioIdentity();

// Sets a text field, failing the test when the text does not fit.
void SetField(char16_t* field, std::size_t capacity, const std::string& utf8);
template <std::size_t N>
void SetField(char16_t (&field)[N], const std::string& utf8) {
  SetField(field, N, utf8);
}

// A task command to or from the station with every field a value of its own: GUIDs whose bytes
// show the Windows layout, texts with surrogate pairs, texts that fill their fields, the
// extremes of the integers.
tagQVELCTaskCmdInfo FullTaskCommand(int nCmd);

// The two device commands as the server builds them, with parameters of their own.
tagQVELCTaskCmdInfo MatrixCommand();
tagQVELCTaskCmdInfo SatRecvCommand();

}  // namespace toolstest
