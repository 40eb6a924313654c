// The peekfs command line: reads files of a machine or container through a
// peekfs-helper reached by any command that connects standard input and output.
#include "client/cli/run.h"

int main(int argc, char** argv) {
  return peekfs::cli::run(argc, argv);
}
