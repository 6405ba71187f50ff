/* Does nothing: its cost is the start and end of a process with its link
 * (the C library alone, or libcrypto beside it). */
int main(void) { return 0; }
