// Compiled by the layering tests (CMakeLists.txt) with the include roots of one module only.
#include QUARVEL_PROBE_HEADER
