// Every public header must compile as C++11 too.
#include "c_headers.c"
