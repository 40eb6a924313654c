// The floor of a command that starts a helper, for bench/run's ping row:
//
//   spawn_floor            does nothing
//   spawn_floor PROGRAM    starts PROGRAM (without arguments), waits for it
//
// `spawn_floor spawn_floor` is two programs that do nothing but start and
// end, one starting the other, linked statically as the command line and the
// helper are: no command that starts a helper of its own can take less.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  char* args[] = {argv[1], nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, args, environ) != 0) return 1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
