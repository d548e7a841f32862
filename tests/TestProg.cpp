// The scenario program: runs one named scenario (argv[1]) that ends the process in a way
// a test wants to observe from outside (exit status, exact output).
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace {
std::map<std::string, std::function<int(int, char**)>>& scenarios() {
  static std::map<std::string, std::function<int(int, char**)>> s;
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !scenarios().count(argv[1])) {
    std::fprintf(stderr, "unknown scenario\n");
    return 99;
  }
  return scenarios()[argv[1]](argc, argv);
}
