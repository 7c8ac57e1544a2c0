// Path syntax of both systems, each tested on every build.
#include <gtest/gtest.h>

#include "platform/paths.h"

using platform::PathSyntax;

namespace {
constexpr PathSyntax P = PathSyntax::Posix;
constexpr PathSyntax W = PathSyntax::Windows;
}  // namespace

// The syntax is an argument rather than a property of the build, so Windows rules can be checked
// on Linux and the reverse.
TEST(Paths, AbsoluteAndSeparators) {
    struct Case {
        PathSyntax syntax;
        const char* path;
        bool absolute;
    };
    // On Windows a drive letter alone is not enough: "C:fido" depends on that drive's current
    // folder, so it is relative. A leading separator counts as absolute even when no drive is
    // named.
    const Case cases[] = {
        {P, "/srv/files", true},     {P, "srv/files", false},  {P, "\\srv\\files", false},
        {P, "C:/files", false},      {P, "", false},           {W, "C:\\fido", true},
        {W, "c:/fido", true},        {W, "C:fido", false},     {W, "C:", false},
        {W, "\\\\srv\\share\\x", true}, {W, "//srv/share", true}, {W, "\\fido", true},
        {W, "/fido", true},          {W, "fido\\x", false},    {W, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.absolute, platform::is_absolute_path(c.path, c.syntax)) << c.path;

    EXPECT_TRUE(platform::is_separator('\\', W));
    EXPECT_TRUE(platform::is_separator('/', W));
    EXPECT_FALSE(platform::is_separator('\\', P));
    // The result is a zero-based index. Windows syntax finds the '/' at 8, after the '\' at 6;
    // Posix syntax passes over the '\' at 6 and stops at the '/' at 4.
    EXPECT_EQ(8u, platform::last_separator("C:\\a/b\\c/d", W));
    EXPECT_EQ(4u, platform::last_separator("C:\\a/b\\c", P));
}

// A separator is added only when the folder does not already end in one.
TEST(Paths, JoinAndLastComponent) {
    EXPECT_EQ("/srv/a.msg", platform::join_path("/srv", "a.msg", P));
    EXPECT_EQ("/srv/a.msg", platform::join_path("/srv/", "a.msg", P));
    EXPECT_EQ("/a", platform::join_path("/", "a", P));
    // An empty folder must give the bare name; adding a separator would turn a relative path into
    // one at the root.
    EXPECT_EQ("a", platform::join_path("", "a", P));
    EXPECT_EQ("C:\\FIDO\\a", platform::join_path("C:\\FIDO", "a", W));
    // The separator already present is kept as written; joining does not turn '/' into '\'.
    EXPECT_EQ("C:/FIDO/a", platform::join_path("C:/FIDO/", "a", W));
    EXPECT_EQ("C:\\a", platform::join_path("C:\\", "a", W));

    EXPECT_EQ("b.zip", platform::last_component("/a/b.zip", P));
    EXPECT_EQ("a\\b.zip", platform::last_component("/x/a\\b.zip", P));
    EXPECT_EQ("b.zip", platform::last_component("C:\\x/a\\b.zip", W));
    // A path that ends in a separator has an empty last component, not the name of the folder
    // before it.
    EXPECT_EQ("", platform::last_component("C:\\x\\", W));
    EXPECT_EQ("plain", platform::last_component("plain", W));
}

TEST(Paths, NormalForm) {
    struct Case {
        PathSyntax syntax;
        const char* path;
        const char* normal;
    };
    // A '..' removes the name before it. With no name left it is dropped at a root but kept in a
    // relative path: in "..\a\..\..\b" the second '..' cancels a, the third stays, giving
    // "..\..\b". Windows results use '\' throughout, letter case is unchanged, and an empty result
    // becomes ".".
    const Case cases[] = {
        {P, "/srv//files/./a.zip", "/srv/files/a.zip"},
        {P, "/srv/files/sub/../a.zip", "/srv/files/a.zip"},
        {P, "/../srv", "/srv"},
        {P, "../a/./b/", "../a/b"},
        {P, "a/..", "."},
        {P, "", "."},
        {P, "/", "/"},
        {P, "/srv/x\\..\\y", "/srv/x\\..\\y"},             // '\' is part of a name
        {W, "C:\\fido\\files/..\\secret.txt", "C:\\fido\\secret.txt"},
        {W, "c:/fido//out/", "c:\\fido\\out"},
        {W, "C:\\..\\..\\x", "C:\\x"},                     // never above the drive's root
        {W, "C:..\\x", "C:..\\x"},                         // drive-relative keeps its '..'
        {W, "\\\\srv\\share\\..\\..\\x", "\\\\srv\\share\\x"},   // never above the share
        {W, "//srv/share/a/./b", "\\\\srv\\share\\a\\b"},
        {W, "\\fido\\..\\x", "\\x"},
        {W, "..\\a\\..\\..\\b", "..\\..\\b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.normal, platform::normalise_path(c.path, c.syntax)) << c.path;
}

// The FILEPATH check: an attached file must lie below a configured folder,
// however its path is spelled.
TEST(Paths, InsideTheFolder) {
    // Inside means strictly below the folder. Letter case is ignored under both syntaxes, unlike
    // in the normal form, which keeps it.
    struct Case {
        PathSyntax syntax;
        const char* folder;
        const char* path;
        bool inside;
    };
    // The answers fit the normal form, not the spelling: "/srv/files/../secret" becomes
    // "/srv/secret" and is outside, while "files/sub\..\a.zip" comes back to the folder and is
    // inside. The match must end at a separator, or "/srv/filesx" would pass for "/srv/files". On
    // Windows a component ending in a dot or space is refused even where the rest of the path lies
    // below the folder, as with "a.zip.", because the system may open a different name from the
    // one compared.
    const Case cases[] = {
        {P, "/srv/files", "/srv/files/a.zip", true},
        {P, "/SRV/FILES", "/srv/Files/sub/a.zip", true},
        {P, "/srv/files/", "/srv//files/./a.zip", true},
        {P, "/", "/etc/passwd", true},
        {P, "/", "/", false},
        {P, "/srv/files", "/srv/files", false},                 // the folder itself
        {P, "/srv/files", "/srv/files/..", false},
        {P, "/srv/files", "/srv/filesx/a.zip", false},          // begins alike only
        {P, "/srv/files", "/srv/files/../secret", false},
        {P, "/srv/files", "srv/files/a.zip", false},            // relative
        {P, "/srv/files", "/srv/files/..\\secret", true},       // one name on Linux
        {P, "/srv/files", "\\srv\\files\\a.zip", false},
        {W, "C:\\fido\\files", "C:\\fido\\files\\a.zip", true},
        {W, "C:\\FIDO\\FILES", "c:/fido/files/a.zip", true},
        {W, "C:\\fido\\files", "C:\\fido\\files/sub\\..\\a.zip", true},
        {W, "C:\\fido\\files", "C:\\fido\\files/..\\secret.txt", false},   // mixed separators
        {W, "C:\\fido\\files", "C:\\fido\\files\\..\\..\\boot.ini", false},
        {W, "C:\\fido\\files", "C:..\\fido\\files\\a.zip", false},          // drive-relative
        {W, "C:\\fido\\files", "C:fido\\files\\a.zip", false},
        {W, "C:\\fido\\files", "D:\\fido\\files\\a.zip", false},
        {W, "C:\\fido\\files", "\\fido\\files\\a.zip", false},             // current drive
        {W, "C:\\fido\\files", "\\\\srv\\c$\\fido\\files\\a.zip", false},
        {W, "C:\\fido\\files", "C:\\fido\\filesx\\a.zip", false},
        {W, "C:\\fido\\files", "C:\\fido\\files\\.. \\secret", false},      // Windows trims ".. "
        {W, "C:\\fido\\files", "C:\\fido\\files\\...\\a", false},
        {W, "C:\\fido\\files", "C:\\fido\\files\\a.zip.", false},
        {W, "\\\\srv\\share\\files", "\\\\SRV\\Share\\files\\a.zip", true},
        {W, "\\\\srv\\share\\files", "//srv/share/files/a.zip", true},
        {W, "\\\\srv\\share\\files", "\\\\srv\\share\\files\\..\\x", false},
        {W, "\\\\srv\\share\\files", "\\\\srv\\other\\files\\a.zip", false},
        {W, "\\\\srv\\share", "\\\\srv\\share\\..\\other\\a.zip", true},   // stays on the share
        {W, "C:\\", "C:\\a.zip", true},
        {W, "C:\\fido\\files", "", false},
    };
    // Many rows share a folder or a path, so a failure prints both to identify the row.
    for (const Case& c : cases)
        EXPECT_EQ(c.inside, platform::path_is_inside(c.folder, c.path, c.syntax))
            << c.folder << " / " << c.path;
}
