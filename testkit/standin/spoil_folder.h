/*
 * spoil_folder.h: for tests, spoils a platform folder the way a local user
 * who got there first, or a careless operator, would: its mode opened up,
 * the folder handed to a user, or the folder replaced by a link to a safe
 * folder that holds what it held.
 */
#ifndef KVO_SPOIL_FOLDER_H
#define KVO_SPOIL_FOLDER_H

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kvo_test {

struct Spoil {
    enum How { mode, owner, link };
    const char *folder; // below the test's root, e.g. "/var/opt/kvo/run"
    How how;
    unsigned value = 0; // the mode, or the uid (and gid) of the user
};

inline void spoil(const std::string &root, const Spoil &s) {
    namespace fs = std::filesystem;
    const std::string path = root + s.folder;
    fs::create_directories(path);
    switch (s.how) {
    case Spoil::mode:
        ASSERT_EQ(chmod(path.c_str(), s.value), 0) << path;
        break;
    case Spoil::owner:
        ASSERT_EQ(chown(path.c_str(), s.value, s.value), 0) << path;
        break;
    case Spoil::link:
        fs::rename(path, path + ".real");
        fs::create_directory_symlink(path + ".real", path);
        break;
    }
}

/* A spoiled platform folder, and how a stand-in names what is wrong. */
struct SpoiledFolder {
    const char *name;
    Spoil spoil;
    const char *says; // "PATH REASON", the path below the test's root
};

inline void PrintTo(const SpoiledFolder &row, std::ostream *os) {
    *os << row.name;
}

/* Every way the tests spoil the platform folders; each stand-in refuses the ones it uses. */
inline const std::vector<SpoiledFolder> &spoiled_folders() {
    static const std::vector<SpoiledFolder> rows = {
        {"platform folder made by a user",
         {"/var/opt/kvo", Spoil::owner, 1000},
         "/var/opt/kvo is owned by uid 1000, not by root"},
        {"platform folder group-writable",
         {"/var/opt/kvo", Spoil::mode, 0775},
         "/var/opt/kvo is writable by group or others (mode 0775)"},
        {"platform folder writable by all",
         {"/var/opt/kvo", Spoil::mode, 0777},
         "/var/opt/kvo is writable by group or others (mode 0777)"},
        {"socket folder made by a user",
         {"/var/opt/kvo/run", Spoil::owner, 1000},
         "/var/opt/kvo/run is owned by uid 1000, not by root"},
        {"socket folder writable by all, sticky",
         {"/var/opt/kvo/run", Spoil::mode, 01777},
         "/var/opt/kvo/run is writable by group or others (mode 1777)"},
        {"socket folder a link to a safe folder",
         {"/var/opt/kvo/run", Spoil::link},
         "/var/opt/kvo/run is a symbolic link"},
        {"cli folder made by a user",
         {"/var/opt/kvo/cli", Spoil::owner, 1000},
         "/var/opt/kvo/cli is owned by uid 1000, not by root"},
        {"homes folder writable by its group",
         {"/var/opt/kvo/cli/home", Spoil::mode, 0775},
         "/var/opt/kvo/cli/home is writable by group or others (mode 0775)"},
        {"homes folder a link to a safe folder",
         {"/var/opt/kvo/cli/home", Spoil::link},
         "/var/opt/kvo/cli/home is a symbolic link"},
    };
    return rows;
}

/* The row of that name (a test that shows the refusal through one caller). */
inline const SpoiledFolder &spoiled_folder(const std::string &name) {
    for (const SpoiledFolder &row : spoiled_folders())
        if (name == row.name)
            return row;
    ADD_FAILURE() << "no spoiled folder named " << name;
    return spoiled_folders().front();
}

/* A test's name from words: "made by a user" -> "MadeByAUser". */
inline std::string camel(const std::string &words) {
    std::string name;
    bool up = true;
    for (char c : words) {
        if (isalnum(static_cast<unsigned char>(c)) == 0) {
            up = true;
            continue;
        }
        name += up ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c;
        up = false;
    }
    return name;
}

/* Whether the row spoils a folder at or above the one given. */
inline bool spoils_the_way_to(const SpoiledFolder &row, const std::string &folder) {
    const std::string spoiled = row.spoil.folder;
    return folder.rfind(spoiled, 0) == 0 &&
           (folder.size() == spoiled.size() || folder[spoiled.size()] == '/');
}

} // namespace kvo_test

#endif
