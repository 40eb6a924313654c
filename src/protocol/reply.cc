/*
 * Sends one reply on a descriptor by choosing the write function that fits the type held in the
 * variant, and returns that function's Status unchanged.
 */
#include "protocol/reply.h"

namespace peekfs {

Status writeReply(int fd, uint64_t requestId, const Reply& reply) {
  struct Writer {
    int fd;
    uint64_t id;
    Status operator()(const ControlReply& r) const {
      return writeControl(fd, id, r.Opcode, r.Json);
    }
    Status operator()(const DataReply& r) const { return writeData(fd, id, r.Body); }
    Status operator()(const StagedDataReply& r) const {
      return writeStagedData(fd, id, *r.Pipe, r.Length, r.EndOfFile);
    }
    Status operator()(const EmptyReply& r) const { return writeEmpty(fd, id, r.Opcode); }
    Status operator()(const ErrorReply& r) const { return writeError(fd, id, r.Errno, r.Message); }
  };
  // The choice is made by overload, so an alternative that no operator() accepts fails to compile.
  return std::visit(Writer{fd, requestId}, reply);
}

}  // namespace peekfs
