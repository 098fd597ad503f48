// The program of a layer check: the check is that it links at all.
int main() { return 0; }
