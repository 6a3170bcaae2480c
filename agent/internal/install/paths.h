#pragma once
// Path arithmetic on text, the way the installer names bundles and folders: no file is looked at.

#include <string>
#include <string_view>

namespace install {

// Without "." elements, doubled or trailing slashes, and with ".." taken back where it can be:
// "/a//b/./c/../d/" gives "/a/b/d". An empty path gives ".".
std::string cleanPath(std::string_view path);

// The folder that holds the last element: "/a/b.app" gives "/a", "/a" gives "/", "b" gives ".".
std::string parentFolder(std::string_view path);

// The last element: "/a/b.app/" gives "b.app", "/" gives "/".
std::string lastElement(std::string_view path);

// folder/name, cleaned.
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace install
