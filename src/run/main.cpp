// Entry point of kiv.
#include "run/driver.h"

int main(int argc, char** argv) { return run_kiv(argc, argv); }
