/*
 * Prints the general help, or one command's help when the first operand names it; an unknown name
 * is reported with a usage hint and returns 2.
 */
#include <unistd.h>

#include "base/io.h"
#include "client/cli/commands.h"
#include "client/cli/output.h"
#include "client/cli/usage.h"

namespace peekfs::cli {

int runHelp(const Options& options) {
  std::string text;
  if (options.args.empty()) {
    text = helpText();
  } else if (const Command* c = findCommand(options.args[0])) {
    text = commandHelpText(*c);
  } else {
    reportMessage("help: unknown command '" + options.args[0] + "'");
    writeStderr(tryHelpText(nullptr));
    return 2;
  }
  return printText(text);
}

}  // namespace peekfs::cli
