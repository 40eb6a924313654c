#pragma once

namespace peekfs {

// Bits of the result of ensureStandardDescriptors.
inline constexpr unsigned kStdinWasClosed = 1u << 0;
inline constexpr unsigned kStdoutWasClosed = 1u << 1;
inline constexpr unsigned kStderrWasClosed = 1u << 2;

// Puts something in place of any of the descriptors 0, 1 and 2 that is not
// open: /dev/null, or where there is none (an empty root) an empty pipe, so
// that input reads as an immediate end and output goes nowhere readable. A
// closed standard descriptor would otherwise be taken by the next file or
// pipe the process opens, and input or output meant for the standard stream
// would go there. Gives the descriptors that were not open, as bits above:
// writing to a stand-in pipe raises SIGPIPE, so output to one must be dropped
// by the caller.
unsigned ensureStandardDescriptors();

}  // namespace peekfs
