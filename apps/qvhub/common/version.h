// What `qvhub --version` prints: the project's version and, when built from a git checkout, the
// commit (as it was when the build was configured).
// Pure: safe to call from any thread.
#pragma once

#include <string>

// "qvhub 0.1.0 (commit 0123456789ab)", or "qvhub 0.1.0" outside git.
std::string VersionText();
// The two parts alone: "0.1.0", and the commit ("" outside git).
std::string VersionNumber();
std::string VersionCommit();
