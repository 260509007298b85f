// The object that carries the GoogleTest programs' precompiled header (tests/CMakeLists.txt).
