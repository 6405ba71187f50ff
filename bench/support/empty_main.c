/* Does nothing: its cost is the start and end of a process with its link. */
int main(void) { return 0; }
