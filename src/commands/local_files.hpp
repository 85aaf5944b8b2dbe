#pragma once

#include "transfer/transfer_records.hpp"
#include "commands/router.hpp"
#include "transfer/driver.hpp"

#include <string>
#include <vector>

namespace brackwen {

// Local and remote listings share one order.
using transfer::sort_file_entries;

// The local pane's file operations; failures carry "<text> (os error N)".
// Paths come and go as carried text (transfer/remote_path.hpp); one that is
// not answers "Invalid local path".
std::string local_path_bytes(const std::string& text);
std::string local_home_dir();
std::vector<std::string> list_local_drives();
std::vector<FileEntry> list_local_dir(const std::string& path);
bool is_local_dir(const std::string& path);
void local_mkdir(const std::string& path);
void local_rename(const std::string& old_path, const std::string& new_path);
void local_delete(const std::string& path, bool is_dir);


} // namespace brackwen
