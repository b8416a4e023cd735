#include "engine/constant/version.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", bk::constant::EngineName, bk::constant::EngineVersion);
    return 0;
  }
  if (argc < 2) {
    std::printf("Arguments error\n");
    return 1;
  }
  return 0;
}
