#pragma once

namespace peekfs {

// Opens /dev/null in place of any of the descriptors 0, 1 and 2 that is not
// open. A closed standard descriptor would otherwise be taken by the next
// file or pipe the process opens, and input or output meant for the standard
// stream would go there.
void ensureStandardDescriptors();

}  // namespace peekfs
