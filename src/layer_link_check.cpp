// The program of the layers' link check (src/CMakeLists.txt): it is linked, never run.
int main() { return 0; }
