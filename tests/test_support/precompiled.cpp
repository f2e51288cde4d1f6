// The translation unit that carries the tests' precompiled GoogleTest headers (tests/CMakeLists.txt).
