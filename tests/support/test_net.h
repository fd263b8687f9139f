// Loopback addresses of a test process's own: every test that listens takes its addresses from
// here, so that two runs of the suite at once (and the parallel tests of one run) never meet on
// the same address and port. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qvtest {

// The loopback address that stands for the logical address `logical` (any dotted text, usually
// the "127.x.y.z" a test was written with) in this process. The same logical text gives the same
// address for the whole process; different texts give different addresses. The addresses lie in
// a block of 127.150-199.x.y that no other test process running now holds (a lock file per block
// under $TMPDIR, held until the process ends). Aborts with a clear message when every block is
// taken.
std::string Ip(std::string_view logical);

// The second octet and the first third octet of this process's block (for tests that print it).
std::string BlockText();

}  // namespace qvtest
