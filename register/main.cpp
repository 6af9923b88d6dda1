// The register program `kasse`.
int main(int argc, char** argv) { return 0; }
