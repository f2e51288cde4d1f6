/*
 * Entry point: passes the arguments to main::run and returns its exit code.
 */
#include "main/app.h"

int main(int argc, char** argv) { return voxtrel::main::run(argc, argv); }
