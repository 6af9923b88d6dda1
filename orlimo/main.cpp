// The signing service `orlimo`.
int main(int argc, char** argv) { return 0; }
