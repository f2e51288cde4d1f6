#pragma once
// Process entry: builds the shell with its configuration, installs the setup hook, the close
// handler of "main" and the exit handler, and runs the event loop.
namespace voxtrel::main {

int run(int argc, char** argv);

}  // namespace voxtrel::main
