// The signing service `orlimo`.
#include "orlimo/control.h"

int main(int argc, char** argv) { return orlimo::MAIN(argc, argv); }
