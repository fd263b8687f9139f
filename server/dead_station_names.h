// The names text of the dead-station warning: every removed station's name, trailing blanks cut,
// followed by ";", kept to the text field's limit without splitting a name.
// Pure function: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Whole "name;" entries in removal order as long as they fit in maxUnits UTF-16 code units; the
// first entry that does not fit ends the text (it and the entries after it are left out). When not
// even the first entry fits, that name is cut to maxUnits - 1 units (at a whole character) and ends
// with ";", so the warning still names a station.
std::u16string DeadStationNamesText(const std::vector<std::string>& names, std::size_t maxUnits);
