// The vesk command. The listener is being assembled; until it is, the command
// only says so.
#include <cstdio>

int main() {
  std::fputs("vesk: the listener is not built yet\n", stderr);
  return 2;
}
