// Path syntax: separators, absolute paths, joining, the last name, the
// lexical normal form and "lies inside this folder". The only code that
// knows how a path is spelled on this system; everything else builds and
// takes paths apart through these operations.
//
// Two syntaxes are known, so that each can be tested on any build:
// - Posix: '/' separates, a path beginning with '/' is absolute; '\' and
//   ':' are ordinary characters of a name.
// - Windows: '\' and '/' both separate (written as '\'); absolute paths
//   begin with a drive and a separator ("C:\"), with two separators and a
//   server and share ("\\server\share\"), or with one separator (the root
//   of the current drive). "C:name" is relative to drive C's current folder.
// The functions without a syntax argument use the native one.
#pragma once

#include <string>

namespace platform {

enum class PathSyntax { Posix, Windows };

#ifdef _WIN32
constexpr PathSyntax native_syntax = PathSyntax::Windows;
#else
constexpr PathSyntax native_syntax = PathSyntax::Posix;
#endif

bool is_separator(char c, PathSyntax syntax = native_syntax);
// Position of the last separator in path, or std::string::npos.
size_t last_separator(const std::string& path, PathSyntax syntax = native_syntax);
// True when path does not depend on the current folder (Windows: a drive
// and a separator, a UNC name, or a leading separator).
bool is_absolute_path(const std::string& path, PathSyntax syntax = native_syntax);
// dir and name with one separator between them; name alone when dir is
// empty, no separator added when dir already ends with one.
std::string join_path(const std::string& dir, const std::string& name, PathSyntax syntax = native_syntax);
// What follows the last separator ("" after a trailing one).
std::string last_component(const std::string& path, PathSyntax syntax = native_syntax);
// The folder of path, up to and with its last separator; "." when path has
// none.
std::string folder_of(const std::string& path, PathSyntax syntax = native_syntax);

// The lexical normal form: '.' components and repeated separators dropped,
// '..' taking away the component before it (never climbing above the root
// or a UNC share), no trailing separator, the native separator written. A
// relative path may keep leading '..' components; "" becomes ".".
std::string normalise_path(const std::string& path, PathSyntax syntax = native_syntax);

// True when path names something strictly below folder: both are compared
// in normal form, component by component and without regard to case (ASCII
// letters), with the same root. A Windows path whose components hold names
// that the system would trim (trailing dots or blanks, "...") is never
// inside: what it names is not plain from its spelling.
bool path_is_inside(const std::string& folder, const std::string& path, PathSyntax syntax = native_syntax);

// A name that this system creates (BSO names, stored messages) in the case
// the platform writes them: upper case on Windows, as the DOS conventions
// have it; lower case elsewhere, where the Unix mailers create and look for
// lower-case names. Only the ASCII letters change.
std::string name_case(const std::string& name);

}  // namespace platform
