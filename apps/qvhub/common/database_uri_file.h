// The database URI kept in a file of the station's home ($QVEL_HOME/database.uri), so that a
// password never has to stand on a command line. Like a private key, the file must be the
// owner's alone: one that others may read or write is refused.
// Only on the main thread.
#pragma once

#include <string>

// $QVEL_HOME/database.uri.
std::string DatabaseUriFilePath();

// The URI of the file: its first line that is neither empty nor a comment (#), trimmed; "" when
// the file does not exist. False with a one-line reason when it cannot be used (never showing
// what it holds).
bool ReadDatabaseUriFile(std::string* uri, std::string* error);
