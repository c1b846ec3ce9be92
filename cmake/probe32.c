/* Exits with 0 when pointers are four bytes wide, otherwise 1. */
int main(void) { return sizeof(void*) == 4 ? 0 : 1; }
