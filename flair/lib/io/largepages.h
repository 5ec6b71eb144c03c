// The heap on large pages where the system offers them: sigscan's tables (the anchors, the tree,
// the names) are read at random, and on 4 KB pages each first touch is a fault and many reads
// miss the address cache.
#pragma once

namespace flair {

// On Linux with glibc, whose heap goes on transparent huge pages only when told so as the
// program starts (the glibc.malloc.hugetlb setting of GLIBC_TUNABLES), starts the program again
// once with that setting added (and the heap's thresholds raised, so that large tables freed stay
// in it); argv as main received it. Elsewhere, or where the setting is
// there already or the program cannot be started again, returns and the program goes on as it is.
void StartOnLargePages(char** argv);

}  // namespace flair
