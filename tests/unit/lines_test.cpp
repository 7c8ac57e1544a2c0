// The line operations of the two file readers, working-file names and the
// existence test.
#include "base/lines.h"

#include <gtest/gtest.h>

#include "support/node.h"

namespace {

// Blanks and tabs are squeezed to one space and removed at both ends, and the text stops at a
// semicolon or CR, even in mid-word: "KEY a;b" gives "KEY a".
TEST(Lines, NormaliseLine) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"   \t  ", ""},
        {"; only a comment", ""},
        {"KEY value", "KEY value"},
        {"  KEY\t\tvalue  ;comment", "KEY value"},
        {"\tA  b   c \n", "A b c"},
        {"KEY a;b", "KEY a"},
        {"KEY value\r\n", "KEY value"},
        {"KEY\rhidden", "KEY"},
        {"x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char line[128];
        std::snprintf(line, sizeof line, "%s", c.in);
        // The line is edited in place. The return value is non-zero exactly when text is left,
        // which tells a caller whether there is a line to interpret.
        int rc = normalise_line(line);
        EXPECT_STREQ(line, c.out);
        EXPECT_EQ(rc != 0, *c.out != 0);
    }
}

// The word is returned in upper case for comparing keywords, while the rest keeps its case. Byte
// E4 stays as it is, because only ASCII letters are converted.
TEST(Lines, FirstWordAndRest) {
    const struct {
        const char* line;
        const char* word;
        const char* rest;
    } cases[] = {
        {"netmail /fido/Mail", "NETMAIL", "/fido/Mail"},
        {"MoveFrom /x a b", "MOVEFROM", "/x a b"},
        {"STUPID", "STUPID", ""},
        {"", "", ""},
        {"k\xE4y val", "K\xE4Y", "val"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(first_word(c.line), c.word);
        EXPECT_EQ(rest_of_line(c.line), c.rest);
    }
}

// What precedes the name is kept up to and including the last separator, so "/kiv" leads to the
// root directory and a bare "kiv" adds no directory.
TEST(Lines, PathBesideProgram) {
    Settings s;
    s.program_path = "/usr/local/fido/kiv";
    EXPECT_EQ(path_beside_program(s, "config.kiv"), "/usr/local/fido/config.kiv");
    s.program_path = "/kiv";
    EXPECT_EQ(path_beside_program(s, "route.kiv"), "/route.kiv");
    s.program_path = "kiv";
    EXPECT_EQ(path_beside_program(s, "kiv.log"), "kiv.log");
    // A long program directory is kept whole.
    s.program_path = "/" + std::string(150, 'd') + "/kiv";
    EXPECT_EQ(path_beside_program(s, "running.kiv"), "/" + std::string(150, 'd') + "/running.kiv");
}

// Zero means found and 1 means not found. Case is ignored in the directory part as well as in the
// file name, and an empty path does not count as the current directory.
TEST(Lines, PathStatus) {
    test::TempNode node;
    node.write("Out/file.PKT", "x");
    EXPECT_EQ(path_status(node.path("Out")), 0);
    EXPECT_EQ(path_status(node.path("OUT")), 0);               // any case
    EXPECT_EQ(path_status(node.path("out/FILE.pkt")), 0);
    EXPECT_EQ(path_status(node.path("missing")), 1);
    EXPECT_EQ(path_status(node.path("out/file.pkt/below")), 1);  // not a directory
    EXPECT_EQ(path_status(""), 1);
}

}  // namespace
