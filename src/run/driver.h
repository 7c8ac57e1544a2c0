// The run driver: one complete pass of the program (start-up, gathering,
// packing, arcmail, shutdown). Returns the exit status.
#pragma once

int run_kiv(int argc, char** argv);
