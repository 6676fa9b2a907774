// Entry of the bn3 program.
int main() { return 1; }
