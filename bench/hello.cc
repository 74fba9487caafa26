// The smallest C++ program: what starting any executable built with the
// project's compiler and flags costs, linked only against the C++ runtime.
// run_bench.py compares `orvel version` and `orvel help` with it.
#include <iostream>

int main() {
  std::cout << "orvel 0.6.4\n";
  return 0;
}
