#pragma once
// The file operations a run's log needs of the system: a file made only where
// nothing is (never another run's opened over), held by its run for as long
// as it is open, renamed without replacing anything, and removed only when
// no run holds it.

#include <cstdio>
#include <string>

namespace platform {

struct New_File {
    std::FILE* file = nullptr;  // open for writing, held until closed; null when not made
    bool taken = false;         // something is there already: try another name
    std::string error;          // why it could not be made otherwise
};
New_File Create_New_File(const std::string& path);

// Renames `from` to `to` unless `to` exists: then `taken` is set and nothing
// changes. False on any failure.
bool Rename_No_Replace(const std::string& from, const std::string& to, bool& taken);

// Removes the file unless a run holds it (it stays for a later rotation).
void Remove_Unless_Held(const std::string& path);

}  // namespace platform
