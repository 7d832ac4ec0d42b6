// Temporary folders and whole-file reads and writes for tests.
#ifndef VELMORA_TESTS_SUPPORT_TEMP_FILES_H_
#define VELMORA_TESTS_SUPPORT_TEMP_FILES_H_

#include <string>
#include <vector>

// Creates a new, empty folder in the system's temporary folder (TMPDIR if set) whose name starts
// with prefix; returns its path, or the empty text when it could not be made.
std::string make_temp_dir(const std::string& prefix);

// Removes a folder and everything in it; a missing path is fine.
void remove_tree(const std::string& path);

// The whole content of a file; the empty text when it cannot be read.
std::string read_file(const std::string& path);

// Replaces the file's content; false when it cannot be written.
bool write_file(const std::string& path, const std::string& content);

// Whether anything exists under path.
bool path_exists(const std::string& path);

// The names of a folder's entries, "." and ".." left out, sorted; empty when it cannot be read.
std::vector<std::string> names_in(const std::string& folder);

#endif  // VELMORA_TESTS_SUPPORT_TEMP_FILES_H_
