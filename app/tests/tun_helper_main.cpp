// The executable's helper mode on its own, for tests that must not wait for the desktop shell:
// started with "--tun-helper" it is exactly what the client starts.
#include <cstdio>

#include "helper.hpp"
#include "main.hpp"

int main(int argc, char** argv) {
  tuq::Args args(argv, argv + argc);
  if (auto helper = tuq::tun_helper_args(args)) return tuq::run_tun_helper(*helper);
  std::fprintf(stderr, "usage: %s --tun-helper <port> - <params> (the token on standard input)\n", argv[0]);
  return 64;
}
