// Entry of the bn24 program.
int main() { return 1; }
