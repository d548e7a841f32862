// The process entry point: start-up runs the driver as the main task and never returns.
#include "runtime/process/Startup.h"
#include "src/Main.h"

int main(int argc, char** argv) {
  rt::runtimeMain(argc, argv, app::main);
}
