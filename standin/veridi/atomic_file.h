// atomic_file.h: a file replaced in one step. A reader, a crash or a full
// disk sees either the previous file whole or the new one whole, never part
// of one.
#pragma once

#include <string>
#include <string_view>

// Writes content to a temporary file in path's folder (mode 0644), flushes
// it to the disk, renames it over path and flushes the folder. On failure
// the temporary file is gone, the previous file at path is untouched and
// error holds one line saying what failed. Once it wrote, the temporary
// files of path that a crash left before are gone too.
bool write_file_atomically(const std::string &path, std::string_view content, std::string &error);
