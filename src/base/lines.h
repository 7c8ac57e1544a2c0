// The line form shared by the configuration file and the route file, and
// the working-file names beside the program file.
#pragma once

#include <string>
#include <vector>

#include "config/settings.h"

// Tabs become blanks, a ';' or a line end ends the line, leading blanks and
// runs of blanks are squeezed, a trailing blank is dropped. Changes line in
// place; returns 0 when nothing is left, a positive number otherwise.
int normalise_line(char* line);
// The characters up to the first blank, upper-cased (ASCII letters).
std::string first_word(const char* line);
// The characters after the first blank, unchanged; empty without a blank.
std::string rest_of_line(const char* line);

// The blank-separated words of a normalised line or argument.
std::vector<std::string> split_words(const std::string& text);

// The directory of the program file joined with file_name (never cut).
std::string path_beside_program(const Settings& settings, const char* file_name);
// 0 when something of that name exists, 1 when nothing does, another
// error number when the search itself failed (callers treat only 1 as
// missing).
int path_status(const std::string& path);
