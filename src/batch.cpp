#include "ravik.h"

extern "C" int ravik_run(const char*, const char*) { return 0; }
