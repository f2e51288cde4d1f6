// The translation unit that carries the precompiled common headers (src/CMakeLists.txt).
